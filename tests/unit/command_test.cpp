// Running a command through the interpreter and scanning its captured output.
#include <gtest/gtest.h>

#include "command.h"
#include "console.h"
#include "fixture.h"

namespace {

struct ScanCase {
  const char* name;
  std::string bytes;
  std::string expected;
  bool found;
};

const std::string kVersion = "MS-DOS Version 6.00";

std::vector<ScanCase> ScanCases() {
  using namespace std::string_literals;
  return {
      {"empty_file", "", kVersion, false},
      {"ctrl_z_first", "\x1A" + kVersion, kVersion, false},
      {"only_crlf", "\r\n", kVersion, false},
      {"dos_ver_output", "\r\n" + kVersion + "\r\n\r\n", kVersion, true},
      {"spaces_around", "   " + kVersion + "  \r\n", kVersion, true},
      {"tab_before", "\t" + kVersion + "\r\n", kVersion, false},
      {"tab_after", kVersion + "\t\r\n", kVersion, false},
      {"lower_case", "ms-dos version 6.00\r\n", kVersion, false},
      {"other_version", "MS-DOS Version 6.20\r\n", kVersion, false},
      {"short_version", "MS-DOS Version 6.0\r\n", kVersion, false},
      {"longer_text", "MS-DOS Version 6.000\r\n", kVersion, false},
      {"inner_blanks_differ", "MS-DOS  Version 6.00\r\n", kVersion, false},
      {"match_then_more_lines", kVersion + "\r\nnoise\r\nmore\r\n", kVersion, true},
      {"last_line_without_end", "noise\r\n" + kVersion, kVersion, true},
      {"behind_ctrl_z", "noise\r\n\x1A" + kVersion + "\r\n", kVersion, false},
      {"ctrl_z_ends_a_line", kVersion + "\x1Ajunk", kVersion, true},
      {"lf_only_is_one_line", "x\n1 file(s) copied\ny\n", "1 file(s) copied", false},
      {"lone_lf_ends_nothing", "1 file(s) copied\n", "1 file(s) copied", false},
      {"cr_only_lines", "x\r1 file(s) copied\ry", "1 file(s) copied", true},
      {"cr_cr_lf", "x\r\r\n1 file(s) copied\r\n", "1 file(s) copied", true},
      {"cr_behind_text_lf_stays", "a\n\r1 file(s) copied\r\n", "1 file(s) copied", false},
      {"cr_behind_lf_run_stays", "\n\n\r1 file(s) copied", "1 file(s) copied", false},
      {"nul_bytes_dropped", "1 fi\0le(s) co\0pied\r\n"s, "1 file(s) copied", true},
      {"copy_output", "        1 file(s) copied\r\n", "1 file(s) copied", true},
      {"none_copied", "File not found\r\n        0 file(s) copied\r\n", "1 file(s) copied", false},
      {"blanks_only_line", "     \r\n", kVersion, false},
      {"high_bytes", "\xCD\xFE\x80" + kVersion + "\r\n", kVersion, false},
  };
}

class ResultScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ResultScan, FindsTheTrimmedLine) {
  const ScanCase& c = GetParam();
  sim::Machine m;
  m.AddFile("C:\\_RE$ULT_.$$$", c.bytes);
  bool found = false;
  sim::RunPiece(m, [&] {
    korvanus::SetUpConsole();
    found = korvanus::ResultHasLine(c.expected);
  });
  EXPECT_EQ(found, c.found);
  EXPECT_TRUE(m.handles.empty());
}

INSTANTIATE_TEST_SUITE_P(Bytes, ResultScan, ::testing::ValuesIn(ScanCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The scanner alone, on lines far longer than any buffer it has.
TEST(ResultScanner, DecidesLongLinesInConstantMemory) {
  auto scan = [](const std::string& bytes) {
    korvanus::ResultScanner scanner("1 file(s) copied");
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
    bool going = true;
    for (size_t at = 0; going && at < bytes.size(); at += 4096) {
      going = scanner.Feed(data + at, std::min<size_t>(4096, bytes.size() - at));
    }
    if (going) scanner.Finish();
    return scanner;
  };
  std::string padded = std::string(32766 - 16, ' ') + "1 file(s) copied";
  EXPECT_TRUE(scan(padded).LineFound());
  EXPECT_FALSE(scan(padded).LineTooLong());
  EXPECT_TRUE(scan(" " + padded).LineTooLong());
  EXPECT_TRUE(scan(std::string(3'000'000, 'x') + "\r\n").LineTooLong());
  // Zero bytes do not count towards the length.
  EXPECT_FALSE(scan(std::string(40000, '\0') + "1 file(s) copied").LineTooLong());
}

TEST(ResultHasLine, ALineOverTheLimitIsAnIllegalFunctionCall) {
  sim::Machine m;
  m.stdoutIsConsole = false;
  m.AddFile("C:\\_RE$ULT_.$$$", std::string(40000, 'A') + "\r\n");
  auto status = sim::RunPiece(m, [] {
    korvanus::SetUpConsole();
    korvanus::ResultHasLine("MS-DOS Version 6.00");
  });
  test::ExpectCleanEnd(m, *status);
  EXPECT_THAT(m.stdoutBytes, test::IsReportOf("Illegal function call"));
}

struct OpenFailureCase {
  const char* name;
  sim::Op op;
  sys::Status status;
  std::string text;
};

class ResultFileRefused : public ::testing::TestWithParam<OpenFailureCase> {};

TEST_P(ResultFileRefused, EndsWithTheFailureText) {
  const OpenFailureCase& c = GetParam();
  sim::Machine m;
  m.stdoutIsConsole = false;
  m.AddFile("C:\\_RE$ULT_.$$$", "MS-DOS Version 6.00\r\n");
  m.faults.push_back({.op = c.op, .name = "_RE$ULT_", .status = c.status});
  auto status = sim::RunPiece(m, [] {
    korvanus::SetUpConsole();
    korvanus::ResultHasLine("MS-DOS Version 6.00");
  });
  test::ExpectCleanEnd(m, *status);
  EXPECT_THAT(m.stdoutBytes, test::IsReportOf(c.text));
  EXPECT_TRUE(m.HasFile("C:\\_RE$ULT_.$$$"));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ResultFileRefused,
    ::testing::Values(
        OpenFailureCase{"missing", sim::Op::Open, sys::Refusal(sys::error::kFileNotFound), "File not found"},
        OpenFailureCase{"no_directory", sim::Op::Open, sys::Refusal(sys::error::kPathNotFound), "Path not found"},
        OpenFailureCase{"denied", sim::Op::Open, sys::Refusal(sys::error::kAccessDenied), "Path/File access error"},
        OpenFailureCase{"sharing", sim::Op::Open, sys::Refusal(sys::error::kSharingViolation), "Permission denied"},
        OpenFailureCase{"too_many_open", sim::Op::Open, sys::Refusal(sys::error::kTooManyOpenFiles), "File not found"},
        OpenFailureCase{"not_ready", sim::Op::Open, sys::DeviceError(sys::driver::kNotReady), "Disk not ready"},
        OpenFailureCase{"read_fault", sim::Op::Read, sys::DeviceError(sys::driver::kReadFault), "Device I/O error"},
        OpenFailureCase{"read_locked", sim::Op::Read, sys::Refusal(sys::error::kLockViolation), "Permission denied"},
        OpenFailureCase{"read_denied", sim::Op::Read, sys::Refusal(sys::error::kAccessDenied), "Path/File access error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResultHasLine, AMissingFileIsFileNotFound) {
  sim::Machine m;
  m.stdoutIsConsole = false;
  sim::RunPiece(m, [] {
    korvanus::SetUpConsole();
    korvanus::ResultHasLine("x");
  });
  EXPECT_THAT(m.stdoutBytes, test::IsReportOf("File not found"));
}

TEST(RunCommand, PassesTheTailAndHandsTheSettingsOver) {
  sim::Machine m;
  m.breakFlag = true;
  bool breakDuringCommand = false;
  bool ownHandlerDuringCommand = true;
  m.interpreter = [&](sim::Machine& machine, std::string_view) {
    breakDuringCommand = machine.breakFlag;
    ownHandlerDuringCommand = machine.ownCriticalHandler;
    machine.breakFlag = false;  // the command may change it
  };
  bool breakAfter = true;
  sim::RunPiece(m, [&] {
    korvanus::SetUpConsole();
    korvanus::RunCommand("VER >_RE$ULT_.$$$");
    breakAfter = m.breakFlag;
    korvanus::HandSettingsBack();
  });
  ASSERT_EQ(m.tails.size(), 1u);
  EXPECT_EQ(m.tails[0], "/C VER >_RE$ULT_.$$$");
  EXPECT_TRUE(breakDuringCommand);
  EXPECT_FALSE(ownHandlerDuringCommand);
  EXPECT_FALSE(breakAfter);
  EXPECT_FALSE(m.breakFlag) << "the setting the command left is the one put back";
  EXPECT_TRUE(m.violations.empty()) << m.violations.front();
}

TEST(RunCommand, AcceptsOneHundredTwentyFourCharactersAndNoMore) {
  sim::Machine m;
  m.interpreter = [](sim::Machine&, std::string_view) {};
  sim::RunPiece(m, [] {
    korvanus::SetUpConsole();
    korvanus::RunCommand(std::string(124, 'A'));
  });
  ASSERT_EQ(m.tails.size(), 1u);
  EXPECT_EQ(m.tails[0].size(), 127u);

  sim::Machine n;
  n.stdoutIsConsole = false;
  auto status = sim::RunPiece(n, [] {
    korvanus::SetUpConsole();
    korvanus::RunCommand(std::string(125, 'A'));
  });
  test::ExpectCleanEnd(n, *status);
  EXPECT_TRUE(n.tails.empty());
  EXPECT_THAT(n.stdoutBytes, test::IsReportOf("Illegal function call"));
}

struct ClearCase {
  const char* name;
  std::optional<sys::Status> deleteFault;  // else the delete is done
  bool readOnly;
  std::string report;  // "" when the command runs
  bool present = true;  // a result file is there before the command
};

class CapturedCommand : public ::testing::TestWithParam<ClearCase> {};

// An answer left from before confirms nothing: the result file goes before
// the command runs, and a result file that cannot go ends the run there.
TEST_P(CapturedCommand, StartsWithoutAResultFile) {
  const ClearCase& c = GetParam();
  sim::Machine m;
  m.stdoutIsConsole = false;
  if (c.present) m.AddFile("C:\\_RE$ULT_.$$$", "MS-DOS Version 6.00\r\n", c.readOnly);
  if (c.deleteFault) m.faults.push_back({.op = sim::Op::Delete, .status = *c.deleteFault});
  bool resultBeforeCommand = true;
  m.interpreter = [&](sim::Machine& machine, std::string_view) {
    resultBeforeCommand = machine.HasFile("C:\\_RE$ULT_.$$$");
  };
  auto status = sim::RunPiece(m, [] {
    korvanus::SetUpConsole();
    korvanus::RunCapturedCommand("VER >_RE$ULT_.$$$");
    korvanus::ResultHasLine("MS-DOS Version 6.00");
  });
  test::ExpectCleanEnd(m, *status);
  if (c.report.empty()) {
    ASSERT_EQ(m.tails.size(), 1u);
    EXPECT_FALSE(resultBeforeCommand);
    EXPECT_THAT(m.stdoutBytes, test::IsReportOf("File not found"));  // the silent command's
  } else {
    EXPECT_TRUE(m.tails.empty());
    EXPECT_THAT(m.stdoutBytes, test::IsReportOf(c.report));
    EXPECT_TRUE(m.HasFile("C:\\_RE$ULT_.$$$"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clearing, CapturedCommand,
    ::testing::Values(
        ClearCase{"removed", std::nullopt, false, ""},
        ClearCase{"none_there", std::nullopt, false, "", false},
        ClearCase{"read_only", std::nullopt, true, "Path/File access error"},
        ClearCase{"denied", sys::Refusal(sys::error::kAccessDenied), false, "Path/File access error"},
        ClearCase{"not_ready", sys::DeviceError(sys::driver::kNotReady), false, "Disk not ready"},
        ClearCase{"write_protected", sys::DeviceError(sys::driver::kWriteProtected), false,
                  "Permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

struct InterpreterCase {
  const char* name;
  std::vector<std::string> environment;
  uint16_t executeError;
  std::string failure;  // empty: it runs
  std::string program;  // the file that must exist for it to run
};

class InterpreterLookup : public ::testing::TestWithParam<InterpreterCase> {};

TEST_P(InterpreterLookup, FindsComspecOrFails) {
  const InterpreterCase& c = GetParam();
  sim::Machine m;
  m.stdoutIsConsole = false;
  m.files.clear();
  if (!c.program.empty()) m.AddFile(c.program, "MZ");
  m.environment = c.environment;
  m.executeError = c.executeError;
  std::string ran;
  m.interpreter = [&](sim::Machine&, std::string_view tail) { ran = tail; };
  auto status = sim::RunPiece(m, [] {
    korvanus::SetUpConsole();
    korvanus::RunCommand("VER");
  });
  if (c.failure.empty()) {
    EXPECT_FALSE(status.has_value());
    EXPECT_EQ(ran, "/C VER");
  } else {
    test::ExpectCleanEnd(m, *status);
    EXPECT_THAT(m.stdoutBytes, test::IsReportOf(c.failure));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Environments, InterpreterLookup,
    ::testing::Values(
        InterpreterCase{"comspec", {"PATH=C:\\", "COMSPEC=C:\\SHELL.COM"}, 0, "", "C:\\SHELL.COM"},
        InterpreterCase{"first_comspec_wins", {"COMSPEC=C:\\A.COM", "COMSPEC=C:\\B.COM"}, 0, "", "C:\\A.COM"},
        InterpreterCase{"lower_case_name_ignored", {"comspec=C:\\SHELL.COM"}, 0, "", "C:\\COMMAND.COM"},
        InterpreterCase{"no_comspec", {}, 0, "", "C:\\COMMAND.COM"},
        InterpreterCase{"missing_file", {"COMSPEC=C:\\NONE.COM"}, 0, "Illegal function call", ""},
        InterpreterCase{"directory", {"COMSPEC=C:\\DOS"}, 0, "Illegal function call", "C:\\DOS\\X"},
        InterpreterCase{"too_little_memory", {}, 8, "Out of memory", "C:\\COMMAND.COM"},
        InterpreterCase{"bad_format", {}, 0x0B, "Illegal function call", "C:\\COMMAND.COM"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunCommand, MemoryThatCannotBeHadAgainIsOutOfMemory) {
  sim::Machine m = test::RedirectedMachine();
  m.reclaimFails = true;
  test::ExpectCleanEnd(m, test::RunProgram(m));
  EXPECT_EQ(m.stdoutBytes, test::Banner() +
                               "\r\nOut of memory in line No line number in module KORVANUS"
                               " at address " + m.stdoutBytes.substr(m.stdoutBytes.size() - 11));
  EXPECT_EQ(m.tails.size(), 1u);
}

TEST(RunCommand, TakesTheCursorBackFromTheInterpreter) {
  sim::Machine m;
  m.interpreter = [](sim::Machine& machine, std::string_view) {
    machine.cursorRow = 24;  // it wrote on the bottom row
    machine.cursorColumn = 10;
  };
  sim::RunPiece(m, [&] {
    korvanus::SetUpConsole();
    korvanus::PrintLine("before");
    korvanus::RunCommand("DEL X");
    korvanus::PrintLine("after");
  });
  EXPECT_EQ(m.Row(24), "");
  EXPECT_EQ(m.Row(23), "after");

  sim::Machine n;
  n.interpreter = [](sim::Machine& machine, std::string_view) {
    machine.cursorRow = 5;
    machine.cursorColumn = 0;
  };
  sim::RunPiece(n, [&] {
    korvanus::SetUpConsole();
    korvanus::RunCommand("DEL X");
    korvanus::PrintLine("after");
  });
  EXPECT_EQ(n.Row(6), "after");
}

}  // namespace
