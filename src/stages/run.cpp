/*
 * Runs the stages in order, each relying on those before it. A stage that cannot go on ends the
 * run itself, so none hands back a status, and the patch is reached only after a reported copy.
 */
#include "stages/run.h"

#include "services/console.h"
#include "services/ends.h"
#include "services/result_file.h"
#include "services/text.h"
#include "stages/backup.h"
#include "stages/locate.h"
#include "stages/patch.h"

namespace korvanus {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kTitle =
    "Patching DOS 6.0 EDIT to default to *.* instead of *.TXT in File Open.";
constexpr char kRuleCharacter = '\xCD';  // double horizontal line in code page 437

constexpr std::string_view kVersionLine = "MS-DOS Version 6.00";
constexpr std::string_view kWrongSystem =
    "This does not appear to be MS-DOS Version 6.  Cannot proceed.";

void PrintBanner() {
  char rule[kTitle.size()];
  for (char& c : rule) c = kRuleCharacter;
  PrintLine(kTitle);
  // The rule is as wide as the title and has no closing zero, so its length is passed along.
  PrintLine({rule, sizeof rule});
  PrintEmptyLine();
}

}  // namespace

void RunKorvanus() {
  SetUpConsole();
  ClearScreen();
  PrintBanner();
  CheckDosVersion();
  LocateTarget();
  BackupTarget();
  PatchTarget();
}

void CheckDosVersion() {
  // Must come first: its output is what the next line searches.
  RunCapturedCommand(kVersionCommand.View());
  if (ResultHasLine(kVersionLine)) return;
  Beep();
  PrintLine(kWrongSystem);
  EndRun();
}

}  // namespace korvanus
