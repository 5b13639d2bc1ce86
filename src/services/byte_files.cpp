/*
 * Opens files by name and reads or writes them at byte offsets, turning each unsuccessful status
 * it acts on into a reported failure. OpenByteFile yields the handle that the length, read and
 * write functions take; CommitFile works by name on a handle of its own. The functions share one
 * file position per handle: reads and writes seek first, while FileLength puts the position back.
 * The place is taken on entry to a public function and passed down, so a failure in a helper is
 * still charged to the outer caller.
 */
#include "services/byte_files.h"

#include "services/ends.h"
#include "services/failures.h"
#include "services/open_files.h"

namespace korvanus {
namespace {

constexpr Failure kRefused = Failure::kPathFileAccessError;

Failure OpenFailure(sys::Status status) {
  return status.error == sys::error::kPathNotFound ? Failure::kPathNotFound : kRefused;
}

}  // namespace

bool IsDenied(sys::Status status) {
  return status.error == sys::error::kAccessDenied ||
         sys::error::IsSharingConflict(status.error);
}

// A file that has appeared since the open said it was missing is left as it
// is: the open that follows finds it.
void CreateEmpty(const char* name, Place place) {
  sys::Opened created = CreateNewFile(name);
  sys::Status status = created.status;
  // With a critical error raised, the same code is not taken as proof that the file exists.
  if (status.error == sys::error::kFileExists && !status.critical.raised) return;
  if (!status.ok()) {
    // No free handle and no free directory entry are both reported as too many files.
    bool noEntry = status.error == sys::error::kTooManyOpenFiles ||
                   status.error == sys::error::kCannotMakeEntry;
    ReportFailure(FileStepFailure(status, noEntry ? Failure::kTooManyFiles
                                                  : Failure::kPathFileAccessError),
                  place);
  }
  FailUnlessDone(CloseFile(created.handle), kRefused, place);
}

void CommitFile(const char* name, Place place) {
  sys::Opened opened = OpenFile(name, sys::Access::Read);
  sys::Status status = opened.status;
  if (!status.ok()) {
    ReportFailure(FileStepFailure(status, IsMissingFile(status) ? Failure::kFileNotFound
                                                                : OpenFailure(status)),
                  place);
  }
  FailUnlessDone(sys::Commit(opened.handle), kRefused, place);
  FailUnlessDone(CloseFile(opened.handle), kRefused, place);
}

int32_t SeekOrFail(sys::Handle handle, sys::SeekFrom from, int32_t offset,
                   Place place) {
  int32_t position = 0;
  FailUnlessDone(sys::Seek(handle, from, offset, &position), kRefused, place);
  return position;
}

sys::Handle OpenByteFile(const char* name) {
  Place place = KORVANUS_CALLER_PLACE();
  sys::Opened opened = OpenFile(name, sys::Access::ReadWrite);
  if (IsMissingFile(opened.status)) {
    CreateEmpty(name, place);
    // A second miss is not retried; it falls through to the report below.
    opened = OpenFile(name, sys::Access::ReadWrite);
  }
  // Access is lowered only after a denial; other errors go straight to the report. The caller is
  // not told which access it got.
  if (IsDenied(opened.status)) opened = OpenFile(name, sys::Access::Write);
  if (IsDenied(opened.status)) opened = OpenFile(name, sys::Access::Read);
  if (opened.status.ok()) return opened.handle;
  ReportFailure(FileStepFailure(opened.status, OpenFailure(opened.status)), place);
}

int32_t FileLength(sys::Handle handle) {
  Place place = KORVANUS_CALLER_PLACE();
  // Seeking by 0 only asks for the position. At 100 in a file of 5000 bytes, this saves 100, the
  // next seek returns 5000, and the last goes back to 100.
  int32_t saved = SeekOrFail(handle, sys::SeekFrom::Current, 0, place);
  int32_t length = SeekOrFail(handle, sys::SeekFrom::End, 0, place);
  SeekOrFail(handle, sys::SeekFrom::Start, saved, place);
  return length;
}

void ReadBytesAt(sys::Handle handle, int32_t offset, std::span<uint8_t> bytes) {
  Place place = KORVANUS_CALLER_PLACE();
  SeekOrFail(handle, sys::SeekFrom::Start, offset, place);
  sys::Moved read = sys::Read(handle, bytes.data(), bytes.size());
  FailUnlessDone(read.status, kRefused, place);
  // If 512 bytes are asked for and 200 arrive, bytes 200 to 511 become zero.
  for (size_t i = read.done; i < bytes.size(); ++i) bytes[i] = 0;
}

void WriteBytesAt(sys::Handle handle, int32_t offset,
                  std::span<const uint8_t> bytes) {
  Place place = KORVANUS_CALLER_PLACE();
  SeekOrFail(handle, sys::SeekFrom::Start, offset, place);
  sys::Moved written = sys::Write(handle, bytes.data(), bytes.size());
  FailUnlessDone(written.status, kRefused, place);
  // DOS signals a full disk by a short count without an error, so the status alone is not enough.
  if (written.done < bytes.size()) {
    CloseFile(handle);
    ReportFailure(Failure::kDiskFull, place);
  }
  // A write error that only shows later must not follow the success line.
  FailUnlessDone(sys::Commit(handle), kRefused, place);
}

}  // namespace korvanus
