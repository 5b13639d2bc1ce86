// The screen writer, the redirected byte stream and the failure report.
#include <gtest/gtest.h>

#include "fixture.h"
#include "services/console.h"
#include "services/ends.h"
#include "services/failures.h"

namespace {

using test::kRule;
using test::kTitle;

// Drives the program's text output on simulated machines and compares the results in two places:
// the grid of screen cells, read through Row and At with both counting from 1, and the bytes sent
// to a redirected standard output. Pieces set up the console first, except where one goes on with
// the console of an earlier piece. The later tests cover the failure report, with its wait for a
// key, and the table that turns a system status into a message text.
struct Geometry {
  int columns;
  int rows;
};

class ScreenWriter : public ::testing::TestWithParam<Geometry> {};

TEST_P(ScreenWriter, WrapsAndScrollsOnlyTheTextArea) {
  Geometry g = GetParam();
  sim::Machine m(g.columns, g.rows);
  int bottom = g.rows;
  // Marks the first cell of the bottom row, index 24 * 80 = 1920 on an 80x25 screen, to show later
  // that scrolling leaves that row alone.
  m.screen[(bottom - 1) * g.columns].character = 'B';  // left by someone else
  sim::RunPiece(m, [&] {
    korvanus::SetUpConsole();
    korvanus::PrintLine(kTitle);
    korvanus::PrintLine(kRule);
    korvanus::PrintLine("");
  });
  int titleRows = g.columns < 70 ? 2 : 1;
  // The title has 70 characters. At 40 columns it breaks after the 40th, a blank, which Row does
  // not return, so the expected text is trimmed as well.
  std::string firstRow = kTitle.substr(0, g.columns);
  while (firstRow.back() == ' ') firstRow.pop_back();
  EXPECT_EQ(m.Row(1), firstRow);
  if (titleRows == 2) {
    EXPECT_EQ(m.Row(2), kTitle.substr(g.columns));
  }
  EXPECT_EQ(m.Row(titleRows + 1), kRule.substr(0, std::min(70, g.columns)));
  EXPECT_EQ(m.At(1, 1).attribute, 0x07);

  // Fill the text area and go on past it: the text area scrolls, the bottom
  // row keeps what it shows.
  int textRows = g.rows - 1;
  // No SetUpConsole here: this piece continues below the lines of the first one.
  sim::RunPiece(m, [&] {
    for (int i = 1; i <= textRows + 3; ++i) {
      korvanus::PrintLine("line " + std::to_string(i));
    }
  });
  EXPECT_EQ(m.Row(textRows), "");  // the last text row after the final line end
  EXPECT_EQ(m.Row(textRows - 1), "line " + std::to_string(textRows + 3));
  EXPECT_EQ(m.Row(1), "line " + std::to_string(textRows + 3 - (textRows - 2)));
  EXPECT_EQ(m.Row(bottom), "B");
  EXPECT_TRUE(m.violations.empty());
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenWriter,
                         ::testing::Values(Geometry{80, 25}, Geometry{40, 25},
                                           Geometry{80, 43}, Geometry{80, 50}),
                         [](const auto& info) {
                           return std::to_string(info.param.columns) + "x" +
                                  std::to_string(info.param.rows);
                         });

TEST(ScreenWriter, EndsAPartLineFirstWhenTheTextWouldNotFit) {
  sim::Machine m;
  sim::RunPiece(m, [] {
    korvanus::SetUpConsole();
    korvanus::Write("enter drive:directoryname...", {});
    korvanus::PrintLine(std::string(60, 'x'));  // 28 + 60 > 80
    korvanus::Write("abc", {});
    korvanus::PrintLine(std::string(77, 'y'));  // 3 + 77 = 80 still fits
  });
  EXPECT_EQ(m.Row(1), "enter drive:directoryname...");
  EXPECT_EQ(m.Row(2), std::string(60, 'x'));
  EXPECT_EQ(m.Row(3), "abc" + std::string(77, 'y'));
  EXPECT_EQ(m.Row(4), "");
}

TEST(ScreenWriter, AnEmptyTextGivesAnEmptyRow) {
  sim::Machine m;
  sim::RunPiece(m, [] {
    korvanus::SetUpConsole();
    korvanus::PrintLine("a");
    korvanus::PrintLine("");
    korvanus::PrintLine("b");
  });
  EXPECT_EQ(m.ScreenText().substr(0, 5), "a\n\nb\n");
}

TEST(ClearScreen, BlanksEveryRowAlsoWhenOutputIsRedirected) {
  sim::Machine m;
  m.stdoutIsConsole = false;
  // Fills every cell with a visible character and another attribute, so a cell that ClearScreen
  // skips shows up.
  for (sim::Cell& cell : m.screen) cell = {'#', 0x1F};
  sim::RunPiece(m, [] {
    korvanus::SetUpConsole();
    korvanus::ClearScreen();
    korvanus::PrintLine(kTitle);
    korvanus::Beep();
  });
  // Includes row 25, which scrolling leaves alone. The title printed after the clearing must not
  // appear either, since it goes to the redirected output.
  for (int r = 1; r <= 25; ++r) EXPECT_EQ(m.Row(r), "") << "row " << r;
  EXPECT_EQ(m.At(25, 80).attribute, 0x07);
  EXPECT_EQ(m.stdoutBytes, kTitle + "\r\n\a");
}

TEST(RedirectedOutput, GetsRawBytesAndLineEndsWithoutWrapping) {
  sim::Machine m;
  m.stdoutIsConsole = false;
  std::string longLine(100, 'z');
  sim::RunPiece(m, [&] {
    korvanus::SetUpConsole();
    korvanus::PrintLine(kRule);
    korvanus::PrintLine(longLine);
    korvanus::Write("prompt", {});
    korvanus::PrintLine(std::string(80, 'w'));
  });
  // Lines of 100 characters are not broken, but the rule for part lines still holds: 6 + 80 is
  // more than 80, so "prompt" gets its line end before the next text.
  EXPECT_EQ(m.stdoutBytes, kRule + "\r\n" + longLine + "\r\nprompt\r\n" +
                               std::string(80, 'w') + "\r\n");
  EXPECT_EQ(m.ScreenText(), std::string(25, '\n'));
}

TEST(RedirectedOutput, AFullDiskIsReported) {
  sim::Machine m;
  m.stdoutIsConsole = false;
  // DOS signals a full disk by accepting fewer bytes than asked; here the write takes none. The
  // report must still get through on the same output.
  m.faults.push_back({.ops = {sim::Op::Write}, .name = "<stdout>", .acceptedBytes = 0});
  auto status = sim::RunPiece(m, [] {
    korvanus::SetUpConsole();
    korvanus::PrintLine("text");
  });
  // Fails also when the piece simply returns, because an empty optional is not equal to 0.
  EXPECT_EQ(status, 0);
  EXPECT_THAT(m.stdoutBytes, test::IsReportOf("Disk full"));
}

struct ReportCase {
  const char* name;
  bool stdinConsole;
  bool stdoutConsole;
  bool keyWait;
};

class FailureReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(FailureReport, WaitsForAKeyOnlyWhenBothAreTheConsole) {
  const ReportCase& c = GetParam();
  sim::Machine m;
  m.stdinIsConsole = c.stdinConsole;
  m.stdoutIsConsole = c.stdoutConsole;
  m.typed = {sim::Char('x')};           // typed before: must not end the wait
  m.typedLater = {sim::Char('y')};      // typed after the message
  auto status = sim::RunPiece(m, [] {
    korvanus::SetUpConsole();
    korvanus::ClearScreen();
    korvanus::PrintLine("text");
    // The upper 16 bits of the place are printed before the colon and the lower 16 after it,
    // giving 0ABC:12EF.
    korvanus::ReportFailure(korvanus::Failure::kFileNotFound,
                            reinterpret_cast<korvanus::Place>(uintptr_t{0x0ABC12EF}));
  });
  test::ExpectCleanEnd(m, *status);
  std::string report =
      "\r\nFile not found in line No line number in module KORVANUS at address "
      "0ABC:12EF\r\n";
  std::string wait = "\r\nHit any key to return to system\r\n";
  const std::string& out = c.stdoutConsole ? m.consoleBytes : m.stdoutBytes;
  // Compares from the report to the end of the output, so anything written after it fails the
  // check.
  EXPECT_EQ(out.substr(out.find("\r\nFile")), c.keyWait ? report + wait : report);
  // Both queues are empty only after a wait: the early key was thrown away and the later one ended
  // it. Without a wait at least one key stays unread.
  EXPECT_EQ(m.typedLater.empty() && m.typed.empty(), c.keyWait);
  if (c.stdoutConsole) {
    EXPECT_EQ(m.Row(1), "text");
    EXPECT_EQ(m.Row(2), "");
    // The report is 77 characters long and fits one row of 80, which leaves row 4 blank and puts
    // the prompt on row 5.
    EXPECT_EQ(m.Row(3).substr(0, 14), "File not found");
    if (c.keyWait) {
      EXPECT_EQ(m.Row(5), "Hit any key to return to system");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Redirection, FailureReport,
    ::testing::Values(ReportCase{"console", true, true, true},
                      ReportCase{"stdin_redirected", false, true, false},
                      ReportCase{"stdout_redirected", true, false, false},
                      ReportCase{"both_redirected", false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FailureReport, KeysTypedOnlyBeforeTheMessageDoNotEndTheWait) {
  sim::Machine m;
  m.typed = {sim::Char('x'), sim::Char('z')};
  auto ran = [&] {
    sim::RunPiece(m, [] {
      korvanus::SetUpConsole();
      korvanus::ReportFailure(korvanus::Failure::kDiskFull, nullptr);
    });
  };
  // With no key to come after the message, the wait cannot end, and the machine makes that visible
  // by throwing.
  EXPECT_THROW(ran(), sim::Hung);
}

TEST(FailureTable, DeviceErrorsAndRefusalsGetTheirTexts) {
  struct Row {
    sys::Status status;
    std::string_view text;
  };
  // The same driver code can give two texts, depending on the second argument of DeviceError:
  // kNotReady is "Disk not ready" without it and "Device timeout" with true. The first two rows
  // carry error 0x05 and are told apart from a plain refusal by the value after it.
  const Row rows[] = {
      {{0x05, 0x20, {true, 0x0C, false}}, "Permission denied"},  // sharing
      {{0x05, 0x21, {false, 0, false}}, "Permission denied"},     // lock
      {sys::DeviceError(sys::driver::kWriteProtected), "Permission denied"},
      {sys::DeviceError(sys::driver::kUnknownUnit), "Device unavailable"},
      {sys::DeviceError(sys::driver::kOutOfPaper, true), "Out of paper"},
      {sys::DeviceError(sys::driver::kWriteFault), "Device fault"},
      {sys::DeviceError(sys::driver::kNotReady), "Disk not ready"},
      {sys::DeviceError(sys::driver::kUnknownMedia), "Disk-media error"},
      {sys::DeviceError(sys::driver::kNotReady, true), "Device timeout"},
      {sys::DeviceError(sys::driver::kUnknownMedia, true), "Device I/O error"},
      {sys::DeviceError(sys::driver::kReadFault), "Device I/O error"},
      {sys::DeviceError(sys::driver::kGeneralFailure), "Device I/O error"},
      {sys::Refusal(sys::error::kDiskFull), "Disk full"},
      {sys::Refusal(sys::error::kAccessDenied), "Path/File access error"},
  };
  for (const Row& row : rows) {
    // The failure passed as second argument has the text of the last row, so the other rows show
    // that a more telling status outranks it.
    EXPECT_EQ(korvanus::FailureText(korvanus::FileStepFailure(
                  row.status, korvanus::Failure::kPathFileAccessError)),
              row.text)
        << "error " << row.status.error << " critical code " << int(row.status.critical.code);
  }
  EXPECT_EQ(korvanus::FailureText(static_cast<korvanus::Failure>(99)), "Unprintable error");
}

}  // namespace
