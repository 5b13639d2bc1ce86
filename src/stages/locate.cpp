#include "stages/locate.h"

#include "platform_tuning.h"
#include "services/console.h"
#include "services/ends.h"
#include "services/open_files.h"

namespace korvanus {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kNotFound = "Cannot find QBASIC.EXE.";
constexpr std::string_view kPrompt = "enter drive:directoryname...";

// The prefix is pasted into the backup's COPY command line (backup.cpp):
// characters that the interpreter reads as redirection, a pipe or a
// separator would change what the command does, so such a directory counts
// as not found.
constexpr std::string_view kCommandLineSpecials = "<>|+ \t,;=\"";

}  // namespace

void LocateTarget() {
  DirPrefix.Clear();
  DirPrefix.Append(kDefaultPrefix);
  while (!ProbeTarget()) {
    Beep();
    PrintLine(kNotFound);
    NormalizePrefix(ReadReply(kPrompt));
  }
}

// Every refusal of the test open is caught here and means "not found".
[[gnu::noinline]] bool ProbeTarget() {
  Place place = KORVANUS_CALLER_PLACE();
  if (DirPrefix.View().find_first_of(kCommandLineSpecials) !=
      std::string_view::npos) {
    return false;
  }
  const char* name = InDirPrefix(kTargetFile);
  if (!OpenFile(name, sys::Access::Read).status.ok()) return false;
  CloseEveryFileOrFail(place);
  return true;
}

// Written straight into DirPrefix: the reply lies in the editor's line.
const Prefix& NormalizePrefix(std::string_view reply) {
  reply = TrimBlanks(reply);
  DirPrefix.Clear();
  DirPrefix.Append(reply);
  if (reply.empty() || reply.back() != '\\') DirPrefix.Append("\\"sv);
  return DirPrefix;
}

}  // namespace korvanus
