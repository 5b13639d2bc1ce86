/*
 * Checks the target's length, reads six bytes at a fixed offset and overwrites them in place only
 * if they hold the unpatched pattern. A wrong length or an earlier patch ends the run at once, so
 * the result file is deleted only after a patch or a mismatch. PatchField carries the bytes from
 * the read through the comparisons to the write.
 */
#include "patch.h"

#include <array>

#include "backup.h"
#include "command.h"
#include "console.h"
#include "ends.h"
#include "failures.h"
#include "files.h"
#include "locate.h"

namespace korvanus {
namespace {

constexpr int32_t kExpectedLength = 194309;
constexpr int32_t kFieldOffset = 187504;

using Field = std::array<uint8_t, 6>;
// Both patterns fill all six bytes, zeros included, so the comparison covers the whole field and
// the patch leaves the file's length unchanged.
constexpr Field kUnpatched = {'*', '.', 'T', 'X', 'T', 0};
constexpr Field kPatched = {'*', '.', '*', 0, 0, 0};

constexpr std::string_view kWrongSize =
    "File size of QBASIC.EXE is not what was expected.  Cannot proceed.";
constexpr std::string_view kAlreadyPatched = "Program has already been patched.";
constexpr std::string_view kPatchedNow = "Program has been successfully patched.";
constexpr std::string_view kUnexpectedData =
    "Program does not contain expected data at location to be patched.";
constexpr std::string_view kCannotProceed = "Cannot proceed.";

Field PatchField;

constexpr Failure kRefused = Failure::kPathFileAccessError;


[[noreturn]] void Refuse(std::string_view message, sys::Place place) {
  Beep();
  PrintLine(message);
  CloseEveryFile(place);
  EndRun();
}

void DeleteResultFile() {
  TextBuffer<4 + ResultFile.size()> command;
  command.Append("DEL ");
  command.Append(ResultFile);
  RunCommand(command.View());
}

}  // namespace

void PatchTarget() {
  sys::Place place = sys::PlaceOf(__builtin_return_address(0));
  sys::Handle handle = OpenByteFile(InDirPrefix(kTargetFile).CString());
  // Checked before the read: at this length the field, bytes 187504 to 187509, lies inside the
  // file.
  if (FileLength(handle) != kExpectedLength) Refuse(kWrongSize, place);
  ReadBytesAt(handle, kFieldOffset, PatchField);
  if (PatchField == kPatched) Refuse(kAlreadyPatched, place);
  if (PatchField == kUnpatched) {
    PatchField = kPatched;
    WriteBytesAt(handle, kFieldOffset, PatchField);
    PrintLine(kPatchedNow);
  } else {
    Beep();
    PrintLine(kUnexpectedData);
    PrintLine(kCannotProceed);
  }
  DeleteResultFile();
  CloseEveryFile(place);
  EndRun();
}

void ReadBytesAt(sys::Handle handle, int32_t offset, std::span<uint8_t> bytes) {
  sys::Place place = sys::PlaceOf(__builtin_return_address(0));
  SeekOrFail(handle, sys::SeekFrom::Start, offset, place);
  uint16_t done = 0;
  FailUnlessDone(sys::Read(handle, bytes.data(), bytes.size(), &done), kRefused,
                 place);
  // A short read is no error here: with 4 of 6 bytes read, the last two become 0.
  for (size_t i = done; i < bytes.size(); ++i) bytes[i] = 0;
}

void WriteBytesAt(sys::Handle handle, int32_t offset,
                  std::span<const uint8_t> bytes) {
  sys::Place place = sys::PlaceOf(__builtin_return_address(0));
  SeekOrFail(handle, sys::SeekFrom::Start, offset, place);
  uint16_t done = 0;
  FailUnlessDone(sys::Write(handle, bytes.data(), bytes.size(), &done),
                 kRefused, place);
  // A write that reports success but moves fewer bytes, such as 4 of 6, counts as a full disk.
  if (done < bytes.size()) {
    CloseFile(handle);
    ReportFailure(Failure::kDiskFull, place);
  }
  // A write error that only shows later must not follow the success line.
  FailUnlessDone(sys::Commit(handle), kRefused, place);
}

}  // namespace korvanus
