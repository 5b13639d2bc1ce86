/*
 * Checks the length of QBASIC.EXE, then reads six bytes and overwrites them only when they equal
 * the unpatched form. No path returns to the caller: a refusal, a success and unexpected data all
 * close the files and end the run.
 */
#include "stages/patch.h"

#include "services/byte_files.h"
#include "services/console.h"
#include "services/dir_prefix.h"
#include "services/ends.h"
#include "services/open_files.h"
#include "services/result_file.h"
#include "services/target.h"

namespace korvanus {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kWrongSize =
    "File size of QBASIC.EXE is not what was expected.  Cannot proceed.";
constexpr std::string_view kAlreadyPatched = "Program has already been patched.";
constexpr std::string_view kPatchedNow = "Program has been successfully patched.";
constexpr std::string_view kUnexpectedData =
    "Program does not contain expected data at location to be patched.";
constexpr std::string_view kCannotProceed = "Cannot proceed.";

Field PatchField;

[[noreturn]] void Refuse(std::string_view message, Place place) {
  Beep();
  PrintLine(message);
  CloseEveryFileOrFail(place);
  EndRun();
}

}  // namespace

void PatchTarget() {
  Place place = KORVANUS_CALLER_PLACE();
  sys::Handle handle = OpenByteFile(InDirPrefix(kTargetFile));
  // Checked before the read: at this length the field, bytes 187504 to 187509 of 194309, lies
  // inside the file.
  if (FileLength(handle) != kExpectedLength) Refuse(kWrongSize, place);
  ReadBytesAt(handle, kFieldOffset, PatchField);
  if (PatchField == kPatched) Refuse(kAlreadyPatched, place);
  if (PatchField == kUnpatched) {
    // The same buffer serves the read and the write, so it takes the new bytes only after both
    // comparisons.
    PatchField = kPatched;
    WriteBytesAt(handle, kFieldOffset, PatchField);
    PrintLine(kPatchedNow);
  } else {
    Beep();
    PrintLine(kUnexpectedData);
    PrintLine(kCannotProceed);
  }
  DeleteResultFile();
  CloseEveryFileOrFail(place);
  EndRun();
}

}  // namespace korvanus
