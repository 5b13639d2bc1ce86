// The size check, the six bytes and the four outcomes.
#include <gtest/gtest.h>

#include <array>

#include "fixture.h"
#include "services/byte_files.h"
#include "services/console.h"
#include "stages/locate.h"
#include "stages/patch.h"

namespace {

using test::Image;
using test::Lines;

// Patch() sets DirPrefix to the directory part of this path by hand, so the two must be changed
// together.
constexpr const char* kTarget = "C:\\DOS\\QBASIC.EXE";
constexpr const char* kResult = "C:\\_RE$ULT_.$$$";

// The state the backup stage leaves: a backup and COPY's output.
sim::Machine BackedUpMachine(std::string image) {
  sim::Machine m = test::RedirectedMachine();
  m.AddFile(kTarget, image);
  // The backup starts with the same bytes as the target, so a test can tell whether patching
  // touched the wrong file.
  m.AddFile("C:\\DOS\\QBASIC.BAK", image);
  m.AddFile(kResult, "        1 file(s) copied\r\n");
  return m;
}

// Runs the patch stage alone and returns its exit status. The locate stage is not run, so the
// directory it would have found is put into DirPrefix first.
int Patch(sim::Machine& m) {
  auto status = sim::RunPiece(m, [] {
    korvanus::SetUpConsole();
    // DirPrefix is shared by all tests in the process, and Append adds to what it holds; without
    // Clear a second run would get "C:\DOS\C:\DOS\".
    korvanus::DirPrefix.Clear();
    korvanus::DirPrefix.Append("C:\\DOS\\");
    korvanus::PatchTarget();
  });
  // An empty status means PatchTarget returned to its caller; each of its outcomes must end the
  // run instead. The -1 below lets the test go on to its other checks after this failure.
  EXPECT_TRUE(status.has_value());
  return status.value_or(-1);
}

struct OutcomeCase {
  const char* name;
  std::string image;
  std::string output;
  // True only for the unpatched field: the six bytes in the target are then expected to change.
  bool written;
  // Not the same as written: unexpected data also removes the result file, while an already
  // patched file or a wrong size leaves it in place.
  bool resultDeleted;
};

class PatchOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(PatchOutcome, WritesOnlyTheUnpatchedField) {
  const OutcomeCase& c = GetParam();
  sim::Machine m = BackedUpMachine(c.image);
  test::ExpectCleanEnd(m, Patch(m));
  EXPECT_EQ(m.stdoutBytes, c.output);
  std::string expected = c.image;
  // The expected file is the whole image with six bytes replaced, so a write at a wrong offset, a
  // seventh byte or a changed length fails the comparison too.
  if (c.written) expected.replace(test::kFieldOffset, 6, test::kPatched);
  EXPECT_EQ(m.FileBytes(kTarget), expected);
  EXPECT_EQ(m.FileBytes("C:\\DOS\\QBASIC.BAK"), c.image);
  EXPECT_EQ(m.HasFile(kResult), !c.resultDeleted);
  // The deletion goes through the command interpreter, so it shows as exactly one command tail;
  // the other outcomes must start no command at all.
  EXPECT_EQ(m.tails.size(), c.resultDeleted ? 1u : 0u);
  if (c.resultDeleted) {
    EXPECT_EQ(m.tails[0], "/C DEL _RE$ULT_.$$$");
  }
}

const std::string kUnexpected =
    "\a" + Lines({"Program does not contain expected data at location to be patched.",
                  "Cannot proceed."});

INSTANTIATE_TEST_SUITE_P(
    Fields, PatchOutcome,
    ::testing::Values(
        OutcomeCase{"unpatched", Image(), Lines({"Program has been successfully patched."}), true, true},
        OutcomeCase{"patched", Image(test::kPatched), "\a" + Lines({"Program has already been patched."}),
                    false, false},
        OutcomeCase{"lower_case", Image({"*.txt\0", 6}), kUnexpected, false, true},
        OutcomeCase{"other_last_byte", Image("*.TXTX"), kUnexpected, false, true},
        OutcomeCase{"stars_and_blanks", Image("*.*   "), kUnexpected, false, true},
        OutcomeCase{"one_byte_short", Image(test::kUnpatched, 194308),
                    "\a" + Lines({"File size of QBASIC.EXE is not what was expected.  Cannot proceed."}),
                    false, false},
        OutcomeCase{"one_byte_long", Image(test::kUnpatched, 194310),
                    "\a" + Lines({"File size of QBASIC.EXE is not what was expected.  Cannot proceed."}),
                    false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A length of 4 GiB and more is never taken for the expected one.
TEST(PatchTarget, ALengthBeyond32BitsIsNotTheExpectedSize) {
  sim::Machine m = BackedUpMachine(Image());
  // 4294967296 + 194309 keeps 194309 in its low 32 bits, so a size check that dropped the high
  // half would accept this file.
  m.files[kTarget].sparseLength = (1ll << 32) + 194309;
  test::ExpectCleanEnd(m, Patch(m));
  EXPECT_EQ(m.stdoutBytes,
            "\a" + Lines({"File size of QBASIC.EXE is not what was expected.  Cannot proceed."}));
  EXPECT_EQ(m.FileBytes(kTarget), Image());
}

// The first half shows that reading and comparing need no write access; the second that an
// unpatched read-only file ends in an error report, with its bytes and the result file left as
// they were.
TEST(PatchTarget, AReadOnlyFileIsCheckedButNeverWritten) {
  sim::Machine patched = BackedUpMachine(Image(test::kPatched));
  patched.files[kTarget].readOnly = true;
  test::ExpectCleanEnd(patched, Patch(patched));
  EXPECT_EQ(patched.stdoutBytes, "\a" + Lines({"Program has already been patched."}));

  sim::Machine unpatched = BackedUpMachine(Image());
  unpatched.files[kTarget].readOnly = true;
  test::ExpectCleanEnd(unpatched, Patch(unpatched));
  EXPECT_THAT(unpatched.stdoutBytes, test::IsReportOf("Path/File access error"));
  EXPECT_EQ(unpatched.stdoutBytes.find("successfully"), std::string::npos);
  EXPECT_EQ(unpatched.FileBytes(kTarget), Image());
  EXPECT_TRUE(unpatched.HasFile(kResult));
}

struct WriteFaultCase {
  const char* name;
  sim::Fault fault;
  std::string failure;
};

class PatchWriteFault : public ::testing::TestWithParam<WriteFaultCase> {};

// Whatever fails, be it the read, the write, a write that takes 0 or 3 of the six bytes, or the
// commit, the run must end with the matching report and never print the success line.
TEST_P(PatchWriteFault, NoSuccessLineUnlessTheWriteIsSafe) {
  const WriteFaultCase& c = GetParam();
  sim::Machine m = BackedUpMachine(Image());
  m.faults = {c.fault};
  test::ExpectCleanEnd(m, Patch(m));
  EXPECT_THAT(m.stdoutBytes, test::IsReportOf(c.failure));
  EXPECT_EQ(m.stdoutBytes.find("successfully"), std::string::npos);
  // The result file is deleted only after the patch has succeeded, so it is still here after a
  // failure.
  EXPECT_TRUE(m.HasFile(kResult));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PatchWriteFault,
    ::testing::Values(
        WriteFaultCase{"nothing_accepted", {.ops = {sim::Op::Write}, .name = "QBASIC.EXE", .acceptedBytes = 0},
                       "Disk full"},
        WriteFaultCase{"part_accepted", {.ops = {sim::Op::Write}, .name = "QBASIC.EXE", .acceptedBytes = 3},
                       "Disk full"},
        WriteFaultCase{"write_fault", {.ops = {sim::Op::Write}, .name = "QBASIC.EXE", .status = sys::DeviceError(sys::driver::kWriteFault)},
                       "Device fault"},
        WriteFaultCase{"locked", {.ops = {sim::Op::Write}, .name = "QBASIC.EXE", .status = sys::Refusal(sys::error::kLockViolation)},
                       "Permission denied"},
        WriteFaultCase{"commit_fails", {.ops = {sim::Op::Commit}, .name = "QBASIC.EXE", .status = sys::Refusal(sys::error::kDiskFull)},
                       "Disk full"},
        WriteFaultCase{"read_fails", {.ops = {sim::Op::Read}, .name = "QBASIC.EXE", .status = sys::DeviceError(sys::driver::kReadFault)},
                       "Device I/O error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PatchTarget, ALateCloseErrorFollowsTheSuccessLineAsAFailure) {
  sim::Machine m = BackedUpMachine(Image());
  // Only the close fails here. The write and the commit have gone through by then, which is why
  // the success line is already out when the error is reported.
  m.faults = {{.ops = {sim::Op::Close}, .name = "QBASIC.EXE", .status = sys::DeviceError(sys::driver::kWriteFault)}};
  test::ExpectCleanEnd(m, Patch(m));
  // Position 0 also shows that no bell comes before the success line.
  EXPECT_EQ(m.stdoutBytes.find(Lines({"Program has been successfully patched."})), 0u);
  EXPECT_THAT(m.stdoutBytes, test::IsReportOf("Device fault"));
}

TEST(ReadBytesAt, FillsAShortReadWithZeroBytes) {
  sim::Machine m;
  m.AddFile("C:\\SHORT.BIN", "abcdefgh");
  std::array<uint8_t, 6> bytes;
  // A filler other than zero, so that bytes ReadBytesAt left untouched would show as EEh and not
  // pass for its zero fill.
  bytes.fill(0xEE);
  sim::RunPiece(m, [&] {
    korvanus::SetUpConsole();
    sys::Handle handle = sys::Open("C:\\SHORT.BIN", sys::Access::Read).handle;
    // The file has 8 bytes, so from offset 5 only "fgh" is left: three bytes are read and the
    // other three of the six must become zero.
    korvanus::ReadBytesAt(handle, 5, bytes);
    sys::Close(handle);
  });
  EXPECT_EQ(bytes, (std::array<uint8_t, 6>{'f', 'g', 'h', 0, 0, 0}));
}

}  // namespace
