// Whole runs on the simulated machine: the road of a typical run and the
// version check.
#include <gtest/gtest.h>

#include "fixture.h"
#include "korvcmd/korvcmd.h"

namespace {

using test::Banner;
using test::Lines;

TEST(Run, ATypicalRunShowsItsRoadAndPatches) {
  sim::Machine m = test::StandardMachine();
  // Each cell starts as junk with an odd attribute, so one that the run does not clear shows up in
  // the screen text or in the two corner checks.
  for (sim::Cell& cell : m.screen) cell = {'#', 0x4E};
  test::ExpectCleanEnd(m, test::RunProgram(m));
  // ScreenText ends each of the 25 rows with a newline. The expected text fills rows 1 to 8, blank
  // ones included, so 25 - 8 = 17 more newlines stand for the empty rows below.
  EXPECT_EQ(m.ScreenText(),
            test::kTitle + "\n" + test::kRule + "\n\n\n"
            "Backing up QBASIC.EXE to QBASIC.BAK...\n"
            "Backup complete.  Original version saved as QBASIC.BAK\n\n"
            "Program has been successfully patched.\n" +
                std::string(25 - 8, '\n'));
  EXPECT_EQ(m.At(1, 1).attribute, 0x07);
  EXPECT_EQ(m.At(25, 80).attribute, 0x07);
  EXPECT_EQ(m.bells, 0);
  // The list is compared whole, so an extra child, a missing one or another order fails. The last
  // tail deletes the file that the first two redirect into.
  EXPECT_EQ(m.tails, (std::vector<std::string>{
                         "/C VER >_RE$ULT_.$$$",
                         "/C COPY C:\\DOS\\QBASIC.EXE C:\\DOS\\QBASIC.BAK >_RE$ULT_.$$$",
                         "/C DEL _RE$ULT_.$$$"}));
  // Comparing whole files shows that nothing outside the six bytes at kFieldOffset has changed.
  std::string patched = test::Image();
  patched.replace(test::kFieldOffset, 6, test::kPatched);
  EXPECT_EQ(m.FileBytes("C:\\DOS\\QBASIC.EXE"), patched);
  EXPECT_EQ(m.FileBytes("C:\\DOS\\QBASIC.BAK"), test::Image());
  EXPECT_FALSE(m.HasFile("C:\\_RE$ULT_.$$$"));
  // cursorRow counts from 0 while At counts from 1: the last message is on row 8, so the value 8
  // means the ninth row.
  EXPECT_EQ(m.cursorRow, 8);  // the system prompt follows on a fresh row
  EXPECT_EQ(m.cursorColumn, 0);
  EXPECT_EQ(m.cursorShape, 0x0607);
}

TEST(Run, ASecondRunFindsTheBackup) {
  sim::Machine m = test::RedirectedMachine();
  test::RunProgram(m);
  std::string patched = m.FileBytes("C:\\DOS\\QBASIC.EXE");
  // The machine keeps its files between the runs, but the output of the first must go, or the
  // comparison below would see both.
  m.stdoutBytes.clear();
  test::ExpectCleanEnd(m, test::RunProgram(m));
  EXPECT_EQ(m.stdoutBytes,
            Banner() + Lines({"", "Backing up QBASIC.EXE to QBASIC.BAK..."}) + "\a" +
                Lines({"QBASIC.BAK already exists.", "", "Please determine why it's there,",
                       "delete it if it's not needed,", "and then run this program again."}));
  EXPECT_EQ(m.FileBytes("C:\\DOS\\QBASIC.EXE"), patched);
  // A second copy would have put the patched program over the saved original.
  EXPECT_EQ(m.FileBytes("C:\\DOS\\QBASIC.BAK"), test::Image());
}

// The name becomes part of the test name, so it is limited to letters, digits and underscores.
struct VersionCase {
  const char* name;
  std::string output;
  bool accepted;
};

class VersionCheck : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionCheck, AcceptsOnlyMsDos600) {
  const VersionCase& c = GetParam();
  sim::Machine m = test::RedirectedMachine();
  // VER alone is faked, by writing the result file directly. The other tails still reach RunTail,
  // because an accepted version goes on to copy, patch and delete.
  m.interpreter = [&](sim::Machine& machine, std::string_view tail) {
    if (tail.starts_with("/C VER")) {
      machine.files["C:\\_RE$ULT_.$$$"] = {c.output};
    } else {
      korvcmd::RunTail(tail, machine.version);
    }
  };
  test::ExpectCleanEnd(m, test::RunProgram(m));
  if (c.accepted) {
    EXPECT_NE(m.stdoutBytes.find("successfully patched"), std::string::npos);
  } else {
    EXPECT_EQ(m.stdoutBytes,
              Banner() + "\a" +
                  Lines({"This does not appear to be MS-DOS Version 6.  Cannot proceed."}));
    // A refused version ends the run after the first child: with no DEL the result file stays, and
    // with no COPY there is no backup.
    EXPECT_EQ(m.FileBytes("C:\\_RE$ULT_.$$$"), c.output);
    EXPECT_EQ(m.FileBytes("C:\\DOS\\QBASIC.EXE"), test::Image());
    EXPECT_EQ(m.tails.size(), 1u);
  }
}

// The case with empty output still creates a result file, so it must end in the version message
// and not in a failure report.
INSTANTIATE_TEST_SUITE_P(
    Reports, VersionCheck,
    ::testing::Values(VersionCase{"v600", "\r\nMS-DOS Version 6.00\r\n\r\n", true},
                      VersionCase{"v600_blanks", "  MS-DOS Version 6.00   \r\n", true},
                      VersionCase{"v620", "\r\nMS-DOS Version 6.20\r\n\r\n", false},
                      VersionCase{"v622", "\r\nMS-DOS Version 6.22\r\n\r\n", false},
                      VersionCase{"v500", "\r\nMS-DOS Version 5.00\r\n\r\n", false},
                      VersionCase{"dosbox", "\r\nDOSBox version 0.74-3. Reported DOS version 5.00.\r\n\r\n", false},
                      VersionCase{"nothing", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Run, AMissingResultFileIsReportedOnTheConsole) {
  sim::Machine m = test::StandardMachine();
  // With an interpreter that does nothing, VER leaves no result file to open. The key in
  // typedLater answers the pause at the end of the report.
  m.interpreter = [](sim::Machine&, std::string_view) {};
  m.typedLater = {sim::Char('k')};
  test::ExpectCleanEnd(m, test::RunProgram(m));
  EXPECT_EQ(m.Row(4), "");
  // The fixed part of the report is 68 characters long; the address that follows it is not
  // compared.
  EXPECT_EQ(m.Row(5).substr(0, 68),
            "File not found in line No line number in module KORVANUS at address ");
  EXPECT_EQ(m.Row(6), "");
  EXPECT_EQ(m.Row(7), "Hit any key to return to system");
  EXPECT_EQ(m.cursorRow, 7);
  EXPECT_EQ(m.cursorShape, 0x0607);
}

}  // namespace
