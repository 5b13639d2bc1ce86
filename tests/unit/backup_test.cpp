// The backup stage and the byte-file operations.
#include <gtest/gtest.h>

#include "fixture.h"
#include "korvcmd/korvcmd.h"
#include "services/byte_files.h"
#include "services/console.h"
#include "stages/backup.h"
#include "stages/locate.h"

namespace {

using test::Lines;

// What the stage prints after the bell when it refuses to overwrite an existing backup. The test
// below compares the output byte for byte, so wording, punctuation and the empty second line all
// count.
const std::vector<std::string_view> kExistsLines = {
    "QBASIC.BAK already exists.", "", "Please determine why it's there,",
    "delete it if it's not needed,", "and then run this program again."};

// Runs the backup stage alone on the simulated machine. The result is empty when the stage returns
// normally and holds the exit status when the stage ends the run. DirPrefix is shared state, so it
// is cleared before the prefix is appended. File names are joined straight onto the prefix, so it
// has to end in a backslash.
std::optional<int> Backup(sim::Machine& m, std::string_view prefix = "C:\\DOS\\") {
  return sim::RunPiece(m, [prefix] {
    korvanus::SetUpConsole();
    korvanus::DirPrefix.Clear();
    korvanus::DirPrefix.Append(prefix);
    korvanus::BackupTarget();
  });
}

// One old QBASIC.BAK and what the stage should make of it. `length` is the number of bytes really
// stored; `refused` says whether the run must end instead of copying over them.
struct PresenceCase {
  size_t length;
  bool readOnly;
  bool refused;
  int64_t sparseLength = -1;  // the length its seek reports, beyond the bytes
};

class BackupPresence : public ::testing::TestWithParam<PresenceCase> {};

// The border lies between one byte and two: a file of 0 or 1 bytes is treated as no backup and is
// overwritten, while 2 bytes or more stop the run.
TEST_P(BackupPresence, OnlyABackupLongerThanOneByteCounts) {
  const PresenceCase& c = GetParam();
  sim::Machine m = test::RedirectedMachine();
  std::string old(c.length, 'o');
  m.AddFile("C:\\DOS\\QBASIC.BAK", old, c.readOnly);
  m.files["C:\\DOS\\QBASIC.BAK"].sparseLength = c.sparseLength;
  auto status = Backup(m);
  if (c.refused) {
    test::ExpectCleanEnd(m, *status);
    // The announcement comes out before the old backup is noticed, so it is expected in the
    // refusal too, with the bell between it and the explanation.
    std::string expected = Lines({"", "Backing up QBASIC.EXE to QBASIC.BAK..."}) + "\a";
    for (auto line : kExistsLines) expected += Lines({line});
    EXPECT_EQ(m.stdoutBytes, expected);
    // A refusal has to leave the old backup as it was and hand no command to the interpreter.
    EXPECT_EQ(m.FileBytes("C:\\DOS\\QBASIC.BAK"), old);
    EXPECT_TRUE(m.tails.empty());
  } else {
    EXPECT_FALSE(status.has_value());
    EXPECT_EQ(m.FileBytes("C:\\DOS\\QBASIC.BAK"), test::Image());
    EXPECT_EQ(m.stdoutBytes, Lines({"", "Backing up QBASIC.EXE to QBASIC.BAK...",
                                    "Backup complete.  Original version saved as QBASIC.BAK", ""}));
  }
}

// The larger lengths catch a test made on too few bits. 65536 is 10000h, whose low 16 bits are
// zero, and 4 GiB + 1 has low 32 bits equal to 1, which would pass for a one-byte file and let the
// backup be overwritten.
INSTANTIATE_TEST_SUITE_P(Lengths, BackupPresence,
                         ::testing::Values(PresenceCase{0, false, false},
                                           PresenceCase{1, false, false},
                                           PresenceCase{2, false, true},
                                           PresenceCase{65536, false, true},
                                           PresenceCase{200000, true, true},
                                           // 2 GiB reads as negative, 4 GiB as the
                                           // longest length; neither is absent.
                                           PresenceCase{2, false, true, 1ll << 31},
                                           PresenceCase{2, false, true, 1ll << 32},
                                           PresenceCase{2, false, true, (1ll << 32) + 1}),
                         [](const auto& info) {
                           // Test names must be unique, and four cases store 2 bytes, so the
                           // reported length is used where there is one: 2 GiB gives "2147483648",
                           // the read-only case "200000_read_only".
                           return std::to_string(info.param.sparseLength >= 0
                                                     ? info.param.sparseLength
                                                     : static_cast<int64_t>(info.param.length)) +
                                  (info.param.readOnly ? "_read_only" : "");
                         });

TEST(BackupTarget, CreatesAMissingBackupEmptyBeforeTheCopy) {
  sim::Machine m = test::RedirectedMachine();
  bool emptyBeforeCopy = false;
  std::string tail;
  // Stands in for the interpreter to look at the machine at the moment COPY would start, then
  // passes the tail on to the real command code so that the copy still happens and the stage can
  // finish.
  m.interpreter = [&](sim::Machine& machine, std::string_view t) {
    tail = t;
    // The backup must exist with no bytes in it, and the stage must have closed its own handles
    // before the command runs.
    emptyBeforeCopy = machine.HasFile("C:\\DOS\\QBASIC.BAK") &&
                      machine.FileBytes("C:\\DOS\\QBASIC.BAK").empty() &&
                      machine.handles.empty();
    korvcmd::RunTail(t, machine.version);
  };
  EXPECT_FALSE(Backup(m).has_value());
  EXPECT_TRUE(emptyBeforeCopy);
  EXPECT_EQ(tail, "/C COPY C:\\DOS\\QBASIC.EXE C:\\DOS\\QBASIC.BAK >_RE$ULT_.$$$");
  // Leaving out the three characters of "/C ", the command is 5 for "COPY ", 17 for each path, 1
  // for the blank between them, 1 before the redirection and 13 for the redirection: 54.
  EXPECT_EQ(tail.size() - 3, 54u);
}

// The stage judges the copy by the text in the result file. Neither a count of zero nor an empty
// file confirms it, and both end the run with the same message.
TEST(BackupTarget, AnUnconfirmedCopyIsRefused) {
  for (std::string output : {std::string("        0 file(s) copied\r\n"), std::string()}) {
    sim::Machine m = test::RedirectedMachine();
    m.interpreter = [output](sim::Machine& machine, std::string_view) {
      machine.files["C:\\_RE$ULT_.$$$"] = {output};
    };
    auto status = Backup(m);
    test::ExpectCleanEnd(m, *status);
    EXPECT_EQ(m.stdoutBytes, Lines({"", "Backing up QBASIC.EXE to QBASIC.BAK..."}) + "\a" +
                                 Lines({"Cannot back up QBASIC.EXE.  Cannot proceed."}));
    EXPECT_EQ(m.FileBytes("C:\\DOS\\QBASIC.BAK"), "");  // the empty one stays
  }
}

// The backup is on the medium before the stage says it is complete; a
// backup that cannot be committed, or that COPY did not leave, ends the run.
TEST(BackupTarget, CommitsTheBackupBeforeSayingItIsComplete) {
  // Each case breaks at most one step after COPY has reported success.
  struct Case {
    const char* name;
    std::optional<sim::Fault> fault;
    bool copyLeavesNoFile;
    std::string report;  // "" when the backup is complete
  };
  const Case cases[] = {
      {"committed", std::nullopt, false, ""},
      {"commit_refused",
       sim::Fault{.ops = {sim::Op::Commit}, .name = "QBASIC.BAK",
                  .status = sys::DeviceError(sys::driver::kWriteFault)},
       false, "Device fault"},
      {"reopen_refused",
       sim::Fault{.ops = {sim::Op::Open}, .name = "QBASIC.BAK", .at = 3,  // after the stage's own two
                  .status = sys::Refusal(sys::error::kAccessDenied)},
       false, "Path/File access error"},
      {"copy_says_copied_but_left_nothing", std::nullopt, true, "File not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine m = test::RedirectedMachine();
    if (c.fault) m.faults.push_back(*c.fault);
    // Removes the backup the stage had created, yet reports one file copied. The result text alone
    // would pass, so the missing file has to be noticed when the stage opens the backup again.
    if (c.copyLeavesNoFile) {
      m.interpreter = [](sim::Machine& machine, std::string_view) {
        machine.files.erase("C:\\DOS\\QBASIC.BAK");
        machine.files["C:\\_RE$ULT_.$$$"] = {"        1 file(s) copied\r\n"};
      };
    }
    auto status = Backup(m);
    std::string backingUp = Lines({"", "Backing up QBASIC.EXE to QBASIC.BAK..."});
    if (c.report.empty()) {
      EXPECT_FALSE(status.has_value());
      // The committed bytes equal the whole image, so the commit came after the copy and not while
      // the backup was still empty.
      EXPECT_EQ(m.committed["C:\\DOS\\QBASIC.BAK"], test::Image());
      EXPECT_EQ(m.stdoutBytes, backingUp + Lines({"Backup complete.  Original version saved as "
                                                  "QBASIC.BAK", ""}));
    } else {
      test::ExpectCleanEnd(m, *status);
      EXPECT_THAT(m.stdoutBytes, test::IsReportOf(c.report));
      // A failed reopening or commit must keep the success message from appearing at all.
      EXPECT_EQ(m.stdoutBytes.find("Backup complete"), std::string::npos);
    }
    EXPECT_EQ(m.FileBytes("C:\\DOS\\QBASIC.EXE"), test::Image());
  }
}

// The prefix appears twice in the tail, and the rest of it takes 43 characters. A prefix of 42
// gives 43 + 84 = 127, the most a DOS command tail holds; one of 43 gives 129 and is refused.
TEST(BackupTarget, TheCommandLineLimitFallsBetweenPrefixesOf42And43) {
  std::string dir42 = "C:\\" + std::string(38, 'D') + "\\";  // 42 characters
  ASSERT_EQ(dir42.size(), 42u);
  sim::Machine m = test::RedirectedMachine();
  m.AddFile(dir42 + "QBASIC.EXE", test::Image());
  EXPECT_FALSE(Backup(m, dir42).has_value());
  ASSERT_EQ(m.tails.size(), 1u);
  EXPECT_EQ(m.tails[0].size(), 127u);

  std::string dir43 = "C:\\" + std::string(39, 'D') + "\\";
  sim::Machine n = test::RedirectedMachine();
  n.AddFile(dir43 + "QBASIC.EXE", test::Image());
  auto status = Backup(n, dir43);
  test::ExpectCleanEnd(n, *status);
  EXPECT_THAT(n.stdoutBytes, test::IsReportOf("Illegal function call"));
  // The overlong command is refused before it reaches the interpreter, so nothing is run with a
  // tail cut short.
  EXPECT_TRUE(n.tails.empty());
  EXPECT_EQ(n.FileBytes(dir43 + "QBASIC.BAK"), "");
}

// Faults to inject into the opening of QBASIC.EXE and the outcome expected. `expectedAccess` is
// read just for cases that open, so the failing ones leave it out.
struct OpenCase {
  const char* name;
  std::vector<sim::Fault> faults;
  std::string failure;  // empty: opens
  sys::Access expectedAccess;
};

class OpenByteFileCases : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenByteFileCases, FallsBackOrFailsWithItsText) {
  const OpenCase& c = GetParam();
  sim::Machine m = test::RedirectedMachine();
  m.faults = c.faults;
  sys::Handle handle = 0;
  auto status = sim::RunPiece(m, [&] {
    korvanus::SetUpConsole();
    handle = korvanus::OpenByteFile("C:\\DOS\\QBASIC.EXE");
  });
  if (c.failure.empty()) {
    ASSERT_FALSE(status.has_value());
    // The handle is left open on purpose, so that its access and position can be inspected before
    // the test closes it.
    EXPECT_EQ(m.handles.at(handle).access, c.expectedAccess);
    EXPECT_EQ(m.handles.at(handle).position, 0);
    test::CloseLeftOpen(m);
  } else {
    test::ExpectCleanEnd(m, *status);
    EXPECT_THAT(m.stdoutBytes, test::IsReportOf(c.failure));
  }
  EXPECT_EQ(m.FileBytes("C:\\DOS\\QBASIC.EXE"), test::Image());
}

// A refusal of the at-th open of QBASIC.EXE, or of that and every later one.
sim::Fault OpenFault(sys::Status status, int at = 1, bool persistent = false) {
  return {.ops = {sim::Op::Open}, .name = "QBASIC.EXE", .at = at, .persistent = persistent,
          .status = status};
}

// Access denied leads to another try: read and write first, then write, then read, so two refusals
// leave a read-only handle. A missing path, a full handle table or a device error is injected once
// and still fails, which shows that no second try follows. In denied_then_shared the last refusal
// carries two codes, and the text follows the sharing violation.
INSTANTIATE_TEST_SUITE_P(
    Refusals, OpenByteFileCases,
    ::testing::Values(
        OpenCase{"read_write", {}, "", sys::Access::ReadWrite},
        OpenCase{"write_only", {OpenFault(sys::Refusal(sys::error::kAccessDenied))}, "", sys::Access::Write},
        OpenCase{"read_only", {OpenFault(sys::Refusal(sys::error::kAccessDenied), 1), OpenFault(sys::Refusal(sys::error::kAccessDenied), 2)}, "",
                 sys::Access::Read},
        OpenCase{"all_denied", {OpenFault(sys::Refusal(sys::error::kAccessDenied), 1, true)}, "Path/File access error"},
        OpenCase{"all_shared", {OpenFault(sys::Refusal(sys::error::kSharingViolation), 1, true)}, "Permission denied"},
        OpenCase{"denied_then_shared",
                 {OpenFault(sys::Refusal(sys::error::kAccessDenied), 1),
                  OpenFault(sys::Refusal(sys::error::kAccessDenied), 2),
                  OpenFault({sys::error::kAccessDenied, sys::error::kSharingViolation, {false, 0, false}}, 3)},
                 "Permission denied"},
        OpenCase{"no_directory", {OpenFault(sys::Refusal(sys::error::kPathNotFound))}, "Path not found"},
        OpenCase{"too_many_open", {OpenFault(sys::Refusal(sys::error::kTooManyOpenFiles))}, "Path/File access error"},
        OpenCase{"not_ready", {OpenFault(sys::DeviceError(sys::driver::kNotReady))}, "Disk not ready"},
        OpenCase{"write_protected", {OpenFault(sys::DeviceError(sys::driver::kWriteProtected))}, "Permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CreateCase {
  const char* name;
  sim::Fault fault;
  std::string failure;
};

// The same code can give another text here than on an open: too many open files reads "Too many
// files" when creating, but "Path/File access error" when opening. The close_fails case works
// because the function closes a handle itself after creating the file.
TEST(OpenByteFile, CreatesAMissingFileOrFailsWithTheCreateText) {
  const CreateCase cases[] = {
      {"no_handle_left", {.ops = {sim::Op::Create}, .status = sys::Refusal(sys::error::kTooManyOpenFiles)}, "Too many files"},
      {"no_entry_left", {.ops = {sim::Op::Create}, .status = sys::Refusal(sys::error::kCannotMakeEntry)}, "Too many files"},
      {"create_denied", {.ops = {sim::Op::Create}, .status = sys::Refusal(sys::error::kAccessDenied)}, "Path/File access error"},
      {"create_protected", {.ops = {sim::Op::Create}, .status = sys::DeviceError(sys::driver::kWriteProtected)}, "Permission denied"},
      {"close_fails", {.ops = {sim::Op::Close}, .status = sys::DeviceError(sys::driver::kWriteFault)}, "Device fault"},
  };
  for (const CreateCase& c : cases) {
    sim::Machine m = test::RedirectedMachine();
    m.faults = {c.fault};
    auto status = sim::RunPiece(m, [] {
      korvanus::SetUpConsole();
      korvanus::OpenByteFile("C:\\DOS\\NEW.BAK");
    });
    ASSERT_TRUE(status.has_value()) << c.name;
    test::ExpectCleanEnd(m, *status);
    EXPECT_THAT(m.stdoutBytes, test::IsReportOf(c.failure)) << c.name;
  }
  sim::Machine m = test::RedirectedMachine();
  sim::RunPiece(m, [] {
    korvanus::SetUpConsole();
    korvanus::OpenByteFile("C:\\DOS\\NEW.BAK");
  });
  EXPECT_TRUE(m.HasFile("C:\\DOS\\NEW.BAK"));
  // One handle remains, so the one used to create the file has not been left open beside the one
  // returned.
  ASSERT_EQ(m.handles.size(), 1u);
  EXPECT_EQ(m.handles.begin()->second.access, sys::Access::ReadWrite);
  test::CloseLeftOpen(m);
}

TEST(OpenByteFile, NeverEmptiesAFileThatAnOpenCalledMissing) {
  // A drive that answers "file not found" once for a file that is there: the
  // create that follows must not cut the file to nothing.
  for (const char* name : {"C:\\DOS\\QBASIC.EXE", "C:\\DOS\\QBASIC.BAK"}) {
    sim::Machine m = test::RedirectedMachine();
    m.AddFile("C:\\DOS\\QBASIC.BAK", "an old backup");
    std::string before = m.FileBytes(name);
    // The fault strikes a single open, so a later one finds the file and can return it for reading
    // and writing with its contents whole.
    m.faults = {{.ops = {sim::Op::Open}, .name = name, .status = sys::Refusal(sys::error::kFileNotFound)}};
    sys::Handle handle = 0;
    auto status = sim::RunPiece(m, [&] {
      korvanus::SetUpConsole();
      handle = korvanus::OpenByteFile(name);
    });
    EXPECT_FALSE(status.has_value()) << m.stdoutBytes;
    EXPECT_EQ(m.FileBytes(name), before) << name;
    EXPECT_EQ(m.handles.at(handle).access, sys::Access::ReadWrite);
    test::CloseLeftOpen(m);
  }
}

TEST(FileLength, MeasuresWithoutMovingThePosition) {
  sim::Machine m = test::StandardMachine();
  int32_t length = 0;
  int32_t position = 0;
  sim::RunPiece(m, [&] {
    korvanus::SetUpConsole();
    sys::Handle handle = korvanus::OpenByteFile("C:\\DOS\\QBASIC.EXE");
    // Starts from a place that is neither the beginning nor the end, so that a position reset to
    // either would show.
    sys::Seek(handle, sys::SeekFrom::Start, 1234, &position);
    length = korvanus::FileLength(handle);
    // A seek of zero from the current place moves nothing and reports the position, replacing the
    // 1234 stored by the first seek with what FileLength left behind.
    sys::Seek(handle, sys::SeekFrom::Current, 0, &position);
    korvanus::CloseFile(handle);
  });
  EXPECT_EQ(length, 194309);
  EXPECT_EQ(position, 1234);
}

}  // namespace
