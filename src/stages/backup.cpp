#include "stages/backup.h"

#include "platform_tuning.h"
#include "services/byte_files.h"
#include "services/command.h"
#include "services/console.h"
#include "services/dir_prefix.h"
#include "services/ends.h"
#include "services/open_files.h"
#include "services/result_file.h"

namespace korvanus {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kBackingUp = "Backing up QBASIC.EXE to QBASIC.BAK...";
constexpr std::string_view kBackupExists[] = {
    "QBASIC.BAK already exists.",
    "",
    "Please determine why it's there,",
    "delete it if it's not needed,",
    "and then run this program again.",
};
constexpr std::string_view kCopiedLine = "1 file(s) copied";
constexpr std::string_view kBackupComplete =
    "Backup complete.  Original version saved as QBASIC.BAK";
constexpr std::string_view kCannotBackUp =
    "Cannot back up QBASIC.EXE.  Cannot proceed.";

// A backup of 0 or 1 byte counts as absent. The length is compared as the
// unsigned 32 bits DOS reports: one of 2 GiB or more reads as negative and
// is as present as any other.
constexpr uint32_t kLongestAbsentBackup = 1;

// The line's pieces in order; an empty piece stands for DirPrefix.
constexpr Text kCopyPieces[] = {"COPY "sv, {}, kTargetFile, " "sv, {}, kBackupFile, " >"sv, ResultFile};

constexpr uint16_t LongestCopyLine() {
  uint16_t length = 0;
  for (Text piece : kCopyPieces) length += piece.empty() ? kMaxPrefixLength : piece.size;
  return length < sys::kMaxCommandLength ? length : sys::kMaxCommandLength;
}

// The line is built in a buffer of the longest line RunCommand runs; a
// longer one is refused as RunCommand refuses it, before anything runs.
// RunCommand has its own copy of the line before the interpreter has this
// memory.
KORVANUS_BETWEEN_COMMANDS constinit TextBuffer<LongestCopyLine()> CopyCommand;

// DirPrefix cannot change what this command does: ProbeTarget (locate.cpp)
// finds no QBASIC.EXE under a prefix with characters the interpreter reads
// as redirection, a pipe or a separator.
Text BackupCommand(Place place) {
  CopyCommand.Clear();
  for (Text piece : kCopyPieces) {
    if (!CopyCommand.Append(piece.empty() ? Text(DirPrefix.View()) : piece)) {
      ReportFailure(Failure::kIllegalFunctionCall, place);
    }
  }
  return CopyCommand.View();
}

}  // namespace

void BackupTarget() {
  Place place = KORVANUS_CALLER_PLACE();
  PrintEmptyLine();
  PrintLine(kBackingUp);
  const char* backup = InDirPrefix(kBackupFile);
  sys::Handle handle = OpenByteFile(backup);
  if (static_cast<uint32_t>(FileLength(handle)) > kLongestAbsentBackup) {
    Beep();
    for (std::string_view text : kBackupExists) PrintLine(text);
    EndRun();
  }
  CloseEveryFileOrFail(place);
  RunCapturedCommand(BackupCommand(place));
  if (ResultHasLine(kCopiedLine)) {
    // On the medium before the first byte of QBASIC.EXE changes. The name
    // is built again: the interpreter had the buffer of the first one.
    CommitFile(InDirPrefix(kBackupFile), place);
    PrintLine(kBackupComplete);
    PrintEmptyLine();
    return;
  }
  Beep();
  PrintLine(kCannotBackUp);
  EndRun();
}

}  // namespace korvanus
