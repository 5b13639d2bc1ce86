#include "services/result_file.h"

#include "platform.h"
#include "platform_tuning.h"
#include "services/command.h"
#include "services/ends.h"
#include "services/failures.h"
#include "services/open_files.h"
#include "services/result_scan.h"

namespace korvanus {
namespace {


Failure OpenResultFailure(sys::Status status) {
  switch (status.error) {
    case sys::error::kPathNotFound:
      return FileStepFailure(status, Failure::kPathNotFound);
    case sys::error::kAccessDenied:
      return FileStepFailure(status, Failure::kPathFileAccessError);
    default:
      return FileStepFailure(status, Failure::kFileNotFound);
  }
}

// Needed only between commands: a platform may give its memory to the
// interpreter while a command runs.
KORVANUS_BETWEEN_COMMANDS uint8_t ResultBlock[sys::kResultBlock];
// The scan's state beside it: a fixed place costs less code than the stack.
KORVANUS_BETWEEN_COMMANDS constinit ResultScanner Scanner(std::string_view{});

}  // namespace

// Only what this command writes may confirm it: an answer left by an earlier
// command, or an earlier run, is removed first.
void RunCapturedCommand(Text command) {
  Place place = KORVANUS_CALLER_PLACE();
  sys::Status status = sys::Delete(kResultFileName);
  if (!status.ok() && !IsMissingFile(status)) {
    ReportFailure(FileStepFailure(status, Failure::kPathFileAccessError), place);
  }
  RunCommandFor(command, place);
}

bool ResultHasLine(Text expected) {
  Place place = KORVANUS_CALLER_PLACE();
  sys::Opened opened = OpenFile(kResultFileName, sys::Access::Read);
  if (!opened.status.ok()) ReportFailure(OpenResultFailure(opened.status), place);

  ResultScanner& scanner = Scanner;
  scanner = ResultScanner(expected.View());
  for (;;) {
    sys::Moved read = sys::Read(opened.handle, ResultBlock, sys::kResultBlock);
    FailUnlessDone(read.status, Failure::kPathFileAccessError, place);
    if (read.done == 0) {
      scanner.Finish();
      break;
    }
    if (!scanner.Feed(ResultBlock, read.done)) break;
  }
  if (scanner.LineTooLong()) ReportFailure(Failure::kIllegalFunctionCall, place);
  CloseEveryFileOrFail(place);
  return scanner.LineFound();
}

void DeleteResultFile() {
  static constexpr auto kCommand = Join<4 + ResultFile.size()>("DEL ", ResultFile);
  RunCommand(kCommand.View());
}

}  // namespace korvanus
