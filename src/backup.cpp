/*
 * Copies QBASIC.EXE to QBASIC.BAK with the interpreter's COPY command and lets the run go on only
 * once the copy is confirmed. BackupTarget opens and measures the backup name first, then closes
 * the files, runs the command and looks for COPY's message in the result file. The open, length
 * and seek helpers end the run with a reported failure when a step is refused, so their callers
 * check no status.
 */
#include "backup.h"

#include "command.h"
#include "console.h"
#include "ends.h"
#include "failures.h"
#include "files.h"
#include "locate.h"

namespace korvanus {
namespace {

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

// A backup of 0 or 1 byte counts as absent.
constexpr int32_t kLongestAbsentBackup = 1;

using CopyCommand = TextBuffer<40 + 2 * kMaxPrefixLength>;

// DirPrefix is joined straight to each name, so a non-empty one must already end in its separator.
// The fixed text takes 5 + 1 + 2 = 8 characters, leaving 32 of the 40 for the three file names.
CopyCommand BackupCommand() {
  CopyCommand command;
  command.Append("COPY ");
  command.Append(DirPrefix.View());
  command.Append(kTargetFile);
  command.Append(" ");
  command.Append(DirPrefix.View());
  command.Append(kBackupFile);
  command.Append(" >");
  command.Append(ResultFile);
  return command;
}

bool IsDenied(const sys::Status& status) {
  return status.error == sys::error::kAccessDenied ||
         status.error == sys::error::kSharingViolation ||
         status.error == sys::error::kLockViolation;
}

// With a critical error raised, the device failed and the file may well exist, so it must not
// count as missing.
bool IsMissingFile(const sys::Status& status) {
  return status.error == sys::error::kFileNotFound && !status.critical.raised;
}

// A file that has appeared since the open said it was missing is left as it
// is: the open that follows finds it.
void CreateEmpty(const char* name, sys::Place place) {
  sys::Handle handle = 0;
  sys::Status status = CreateNewFile(name, &handle);
  if (status.error == sys::error::kFileExists && !status.critical.raised) return;
  if (!status.ok()) {
    ReportFailure(FileStepFailure(status,
                                  status.error == sys::error::kTooManyOpenFiles
                                      ? Failure::kTooManyFiles
                                      : Failure::kPathFileAccessError),
                  place);
  }
  FailUnlessDone(CloseFile(handle), Failure::kPathFileAccessError, place);
}

}  // namespace

int32_t SeekOrFail(sys::Handle handle, sys::SeekFrom from, int32_t offset,
                   sys::Place place) {
  int32_t position = 0;
  FailUnlessDone(sys::Seek(handle, from, offset, &position),
                 Failure::kPathFileAccessError, place);
  return position;
}

void BackupTarget() {
  sys::Place place = sys::PlaceOf(__builtin_return_address(0));
  PrintLine("");
  PrintLine(kBackingUp);
  FileName backup = InDirPrefix(kBackupFile);
  // A missing backup is created empty here, so its length of 0 passes the test below.
  sys::Handle handle = OpenByteFile(backup.CString());
  if (FileLength(handle) > kLongestAbsentBackup) {
    Beep();
    for (std::string_view text : kBackupExists) PrintLine(text);
    EndRun();
  }
  CloseEveryFile(place);
  RunCommand(BackupCommand().View());
  // RunCommand returns no result, so only COPY's own message proves the copy; blanks around it are
  // ignored.
  if (ResultHasLine(kCopiedLine)) {
    PrintLine(kBackupComplete);
    PrintLine("");
    return;
  }
  Beep();
  PrintLine(kCannotBackUp);
  EndRun();
}

sys::Handle OpenByteFile(const char* name) {
  // The return address names the call in a failure report, so this function must stay noinline.
  sys::Place place = sys::PlaceOf(__builtin_return_address(0));
  sys::Handle handle = 0;
  sys::Status status = OpenFile(name, sys::Access::ReadWrite, &handle);
  if (IsMissingFile(status)) {
    CreateEmpty(name, place);
    status = OpenFile(name, sys::Access::ReadWrite, &handle);
  }
  // Each retry asks for less: a file that refuses both ReadWrite and Write is still opened for
  // Read. After a success neither test holds.
  if (IsDenied(status)) status = OpenFile(name, sys::Access::Write, &handle);
  if (IsDenied(status)) status = OpenFile(name, sys::Access::Read, &handle);
  if (status.ok()) return handle;
  ReportFailure(FileStepFailure(status, status.error == sys::error::kPathNotFound
                                            ? Failure::kPathNotFound
                                            : Failure::kPathFileAccessError),
                place);
}

// Seeks to the end to learn the length, then restores the caller's position.
int32_t FileLength(sys::Handle handle) {
  sys::Place place = sys::PlaceOf(__builtin_return_address(0));
  int32_t saved = SeekOrFail(handle, sys::SeekFrom::Current, 0, place);
  int32_t length = SeekOrFail(handle, sys::SeekFrom::End, 0, place);
  SeekOrFail(handle, sys::SeekFrom::Start, saved, place);
  return length;
}

}  // namespace korvanus
