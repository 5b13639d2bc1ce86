// Running a command through the interpreter.
#include <gtest/gtest.h>

#include "fixture.h"
#include "services/command.h"
#include "services/console.h"

namespace {

// Sends commands to korvanus::RunCommand inside sim::RunPiece, on a simulated machine whose
// interpreter callback plays the command interpreter. Callbacks and pieces record into locals
// captured by reference, and the checks follow once the piece is over. A piece calls SetUpConsole
// before RunCommand. The tests cover the tail passed on, the settings swapped around the run, the
// lookup through COMSPEC, the failures that end the program, and where printing goes on
// afterwards.
TEST(RunCommand, PassesTheTailAndHandsTheSettingsOver) {
  sim::Machine m;
  m.breakFlag = true;
  // This flag, the next one and breakAfter start at the opposite of the value expected, so code
  // that does not run cannot pass the checks.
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
    // Read before HandSettingsBack, to see the setting the program goes on with after the command.
    breakAfter = m.breakFlag;
    korvanus::HandSettingsBack();
  });
  ASSERT_EQ(m.tails.size(), 1u);
  EXPECT_EQ(m.tails[0], "/C VER >_RE$ULT_.$$$");
  EXPECT_TRUE(breakDuringCommand);
  EXPECT_FALSE(ownHandlerDuringCommand);
  EXPECT_FALSE(breakAfter);
  EXPECT_FALSE(m.breakFlag) << "the setting the command left is the one put back";
  // The streamed operand is evaluated only when the check fails, so front() is reached only with
  // an entry in the list.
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
  // "/C " takes 3 characters, so 124 more make 127; the 125 tried below would make 128.
  EXPECT_EQ(m.tails[0].size(), 127u);

  sim::Machine n;
  n.stdoutIsConsole = false;
  auto status = sim::RunPiece(n, [] {
    korvanus::SetUpConsole();
    korvanus::RunCommand(std::string(125, 'A'));
  });
  test::ExpectCleanEnd(n, *status);
  // The overlong command is refused before the interpreter starts, not cut to fit.
  EXPECT_TRUE(n.tails.empty());
  EXPECT_THAT(n.stdoutBytes, test::IsReportOf("Illegal function call"));
}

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
  // Drops the files the machine starts with, so a lookup that settles on any path but c.program
  // finds nothing to run.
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

// Several rows leave the wrong choice without a file. In first_comspec_wins only A.COM exists, so
// taking B.COM would end in a report; in lower_case_name_ignored only COMMAND.COM does. The
// directory row adds C:\DOS\X so that COMSPEC names something that exists but is no program.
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
  // The last 11 characters are the place, 4 + 1 + 4, and CR LF. They are copied from the output
  // itself because the address is not known here; everything before them is compared exactly.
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
  // cursorRow counts from 0 and Row from 1, so the interpreter left the cursor on row 25, below
  // the text area. "after" starts a fresh line on row 24, and its line end scrolls it up to row
  // 23.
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

  // What the interpreter wrote last stays on the screen, above the next line.
  sim::Machine o;
  o.interpreter = [](sim::Machine& machine, std::string_view) {
    for (char c : std::string("interp")) machine.ConsoleDriver(static_cast<uint8_t>(c));
    machine.cursorRow = 24;
    machine.cursorColumn = 0;
  };
  sim::RunPiece(o, [&] {
    korvanus::SetUpConsole();
    // Starts the command on row 24, the last text row, so that "interp" stands exactly where the
    // next line would be printed.
    o.cursorRow = 23;
    o.cursorColumn = 0;
    korvanus::AdoptCursorPosition();
    korvanus::RunCommand("DEL X");
    korvanus::PrintLine("after");
  });
  std::string screen = o.ScreenText();
  ASSERT_NE(screen.find("interp\n"), std::string::npos) << screen;
  EXPECT_LT(screen.find("interp\n"), screen.find("after\n")) << screen;
}

}  // namespace
