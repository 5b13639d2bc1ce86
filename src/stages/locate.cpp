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

// The tidied reply, until it becomes DirPrefix.
KORVANUS_BETWEEN_COMMANDS constinit Prefix TidiedReply;

}  // namespace

void LocateTarget() {
  DirPrefix.Clear();
  DirPrefix.Append(kDefaultPrefix);
  while (!ProbeTarget()) {
    Beep();
    PrintLine(kNotFound);
    DirPrefix = NormalizePrefix(ReadReply(kPrompt));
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

const Prefix& NormalizePrefix(std::string_view reply) {
  reply = TrimBlanks(reply);
  TidiedReply.Clear();
  TidiedReply.Append(reply);
  if (reply.empty() || reply.back() != '\\') TidiedReply.Append("\\"sv);
  return TidiedReply;
}

}  // namespace korvanus
