// Finding QBASIC.EXE: the reply's reading, the editor and the test open.
#include <gtest/gtest.h>

#include "fixture.h"
#include "services/console.h"
#include "services/reply.h"
#include "stages/locate.h"

namespace {

struct ReplyCase {
  std::string line;
  bool wellFormed;
  std::string prefix;  // DirPrefix made from the reply
};

TEST(ReplyToPrefix, FollowsTheReadingRules) {
  const ReplyCase cases[] = {
      {"", true, "\\"},
      {"     ", true, "\\"},
      {"D:", true, "D:\\"},
      {"D:\\DOS", true, "D:\\DOS\\"},
      {"D:\\DOS\\", true, "D:\\DOS\\"},
      {"d:\\dos", true, "d:\\dos\\"},
      {"D:\\DOS/", true, "D:\\DOS/\\"},
      {".", true, ".\\"},
      {"  \t D:\\DOS  ", true, "D:\\DOS\\"},
      {"D:\\DOS\t", true, "D:\\DOS\t\\"},
      {"\"  D:\\MY DIR  \"", true, "D:\\MY DIR\\"},
      {"\" D:\\DOS   \"", true, "D:\\DOS\\"},
      {"\"D:\\DOS", true, "D:\\DOS\\"},
      {"\"D:\\DOS,X\"", true, "D:\\DOS,X\\"},
      {"\"D:\\DOS\"  \t", true, "D:\\DOS\\"},
      {"D:\\DOS,X", false, ""},
      {"D:\\DOS,", false, ""},
      {"\"D:\\DOS\" X", false, ""},
      {"\"D:\\DOS\"\"", false, ""},
      {"D:\\\"DOS\"", true, "D:\\\"DOS\"\\"},
      {"\"\"", true, "\\"},
  };
  for (const ReplyCase& c : cases) {
    korvanus::ParsedReply parsed = korvanus::ParseReply(c.line);
    EXPECT_EQ(parsed.wellFormed, c.wellFormed) << "[" << c.line << "]";
    if (c.wellFormed) {
      EXPECT_EQ(korvanus::NormalizePrefix(parsed.reply).View(), c.prefix) << "[" << c.line << "]";
    }
  }
}

// A machine whose QBASIC.EXE is not in C:\DOS but in D:\QB.
sim::Machine ElsewhereMachine() {
  sim::Machine m;
  m.AddFile("D:\\QB\\QBASIC.EXE", test::Image());
  return m;
}

std::optional<int> Locate(sim::Machine& m) {
  return sim::RunPiece(m, [] {
    korvanus::SetUpConsole();
    korvanus::LocateTarget();
  });
}

TEST(LocateTarget, ReturnsAtOnceWhenTheFileIsInCDos) {
  sim::Machine m = test::StandardMachine();
  EXPECT_FALSE(Locate(m).has_value());
  EXPECT_EQ(korvanus::DirPrefix.View(), "C:\\DOS\\");
  EXPECT_EQ(m.bells, 0);
  EXPECT_EQ(m.ScreenText(), std::string(25, '\n'));
  EXPECT_TRUE(m.handles.empty());
}

TEST(LocateTarget, AsksUntilTheFileOpens) {
  sim::Machine m = ElsewhereMachine();
  m.AddFile("C:\\QBASIC.EXE\\X", "");  // a directory named QBASIC.EXE
  sim::Type(m, "\r");                   // the root: not there
  sim::Type(m, "C:\\QBASIC.EXE\r");
  sim::Type(m, "d:\\qb\r");
  EXPECT_FALSE(Locate(m).has_value());
  EXPECT_EQ(korvanus::DirPrefix.View(), "d:\\qb\\");
  EXPECT_EQ(m.bells, 3);
  EXPECT_EQ(m.Row(1), "Cannot find QBASIC.EXE.");
  EXPECT_EQ(m.Row(2), "enter drive:directoryname...");
  EXPECT_EQ(m.Row(3), "Cannot find QBASIC.EXE.");
  EXPECT_EQ(m.Row(4), "enter drive:directoryname...C:\\QBASIC.EXE");
  EXPECT_EQ(m.Row(5), "Cannot find QBASIC.EXE.");
  EXPECT_EQ(m.Row(6), "enter drive:directoryname...d:\\qb");
  EXPECT_EQ(m.Row(7), "");
  EXPECT_TRUE(m.handles.empty());
}

TEST(LocateTarget, TreatsEveryRefusedOpenAsNotFound) {
  sim::Machine m = ElsewhereMachine();
  m.SetDriveNotReady('A');
  m.AddFile("E:\\LOCKED\\QBASIC.EXE", test::Image());
  m.faults.push_back({.ops = {sim::Op::Open}, .name = "E:\\LOCKED", .status = sys::Refusal(sys::error::kSharingViolation)});
  sim::Type(m, "A:\rQ:\\\rE:\\LOCKED\rC:\\*\r" + std::string("D:\\QB\r"));
  EXPECT_FALSE(Locate(m).has_value());
  EXPECT_EQ(m.bells, 5);
  EXPECT_TRUE(m.violations.empty()) << m.violations.front();
}

TEST(LocateTarget, RefusesPrefixesThatWouldChangeTheCopyCommand) {
  for (std::string dir : {"D:\\Q B", "D:\\Q>B", "D:\\Q<B", "D:\\Q|B", "D:\\Q+B",
                          "D:\\Q;B", "D:\\Q=B", "D:\\Q\tB", "\"D:\\Q,B\"", "D:\\Q\"B"}) {
    sim::Machine m = ElsewhereMachine();
    std::string typed = dir;
    if (typed.front() == '"') typed.erase(0, 1), typed.pop_back();
    m.AddFile(typed + "\\QBASIC.EXE", test::Image());
    sim::Type(m, dir + "\rD:\\QB\r");
    EXPECT_FALSE(Locate(m).has_value()) << dir;
    EXPECT_EQ(korvanus::DirPrefix.View(), "D:\\QB\\") << dir;
    EXPECT_EQ(m.bells, 2) << dir;
  }
}

TEST(ReplyEditor, EditsWithBackspaceEscapeAndCursorKeys) {
  sim::Machine m = ElsewhereMachine();
  sim::Type(m, "X:\\JUNK");
  m.typed.push_back(sys::key::kEscape);
  sim::Type(m, "D:\\QBB");
  m.typed.push_back(sys::key::kBackspace);
  m.typed.insert(m.typed.end(), {sys::key::kLeft, sys::key::kLeft, sys::key::kLeft});
  sim::Type(m, "\\");
  m.typed.push_back(sys::key::kBackspace);
  m.typed.insert(m.typed.end(), {sys::key::kHome, sys::key::kDelete});
  sim::Type(m, "D");
  m.typed.push_back(sys::key::kEnter);  // Enter with the cursor inside the line
  EXPECT_FALSE(Locate(m).has_value());
  EXPECT_EQ(korvanus::DirPrefix.View(), "D:\\QB\\");
  EXPECT_EQ(m.Row(2), "enter drive:directoryname...D:\\QB");
}

TEST(ReplyEditor, BackspaceRemovesTheFirstCharacterToo) {
  sim::Machine m = ElsewhereMachine();
  sim::Type(m, "X");
  m.typed.push_back(sys::key::kBackspace);
  sim::Type(m, "D:\\QB");
  m.typed.insert(m.typed.end(), {sys::key::kHome, sys::key::kRight});
  m.typed.push_back(sys::key::kBackspace);  // the cursor after the first character
  sim::Type(m, "D\r");
  EXPECT_FALSE(Locate(m).has_value());
  EXPECT_EQ(korvanus::DirPrefix.View(), "D:\\QB\\");
}

// Each editing key where it can do nothing or the least it can: at column
// 0, at the end, on an empty reply. A "|" typed last shows where the cursor
// was left; the line then holds exactly the reply shown.
struct EdgeCase {
  const char* name;
  std::string before;  // typed first
  std::vector<uint16_t> keys;
  std::string line;  // the reply as it ends
};

TEST(ReplyEditor, KeysAtTheEdgesOfTheReply) {
  using namespace sys::key;
  const std::string full(255, 'A');
  const EdgeCase cases[] = {
      {"backspace_on_empty", "", {kBackspace}, "|"},
      {"backspace_twice_on_one", "X", {kBackspace, kBackspace}, "|"},
      {"backspace_after_escape", "XY", {kEscape, kBackspace}, "|"},
      {"backspace_at_column_0", "AB", {kHome, kBackspace}, "|AB"},
      {"backspace_at_the_end", "AB", {kBackspace}, "A|"},
      {"backspace_inside", "AB", {kLeft, kBackspace}, "|B"},
      {"delete_on_empty", "", {kDelete}, "|"},
      {"delete_at_the_end", "AB", {kDelete}, "AB|"},
      {"delete_at_column_0", "AB", {kHome, kDelete}, "|B"},
      {"delete_the_last", "AB", {kLeft, kDelete}, "A|"},
      {"left_on_empty", "", {kLeft}, "|"},
      {"left_at_column_0", "AB", {kHome, kLeft}, "|AB"},
      {"left_to_column_0", "AB", {kLeft, kLeft}, "|AB"},
      {"right_on_empty", "", {kRight}, "|"},
      {"right_at_the_end", "AB", {kRight}, "AB|"},
      {"right_from_column_0", "AB", {kHome, kRight}, "A|B"},
      {"home_and_end_on_empty", "", {kHome, kEnd}, "|"},
      {"end_from_column_0", "AB", {kHome, kEnd}, "AB|"},
      {"up_and_down_do_nothing", "AB", {kLeft, kUp, kDown}, "A|B"},
      // The grey keys, where the BIOS gives them with E0h for a character.
      {"grey_home_right_and_delete", "ABC", {0x47E0, 0x4DE0, 0x53E0}, "A|C"},
      // The prompt's 28, then 52 and the "|": the last alone in column 1.
      {"ending_in_column_1", std::string(52, 'A'), {}, std::string(52, 'A') + "|"},
      // Full: the "|" is dropped with the bell wherever the cursor stands.
      {"full_at_column_0", full, {kHome}, full},
      {"full_after_a_backspace", full, {kBackspace}, full.substr(1) + "|"},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine m = ElsewhereMachine();
    sim::Type(m, c.before);
    m.typed.insert(m.typed.end(), c.keys.begin(), c.keys.end());
    sim::Type(m, "|\rD:\\QB\r");
    EXPECT_FALSE(Locate(m).has_value());
    EXPECT_EQ(korvanus::DirPrefix.View(), "D:\\QB\\");
    std::string shown = "enter drive:directoryname..." + c.line;
    std::string rows;  // the reply's rows, wrapped at 80 columns
    for (int row = 2; row < 2 + static_cast<int>(shown.size() + 79) / 80; ++row) rows += m.Row(row);
    EXPECT_EQ(rows, shown);
    EXPECT_EQ(m.Row(2 + static_cast<int>(shown.size() + 79) / 80), "Cannot find QBASIC.EXE.");
    EXPECT_EQ(m.bells, 2 + (c.line == full ? 1 : 0));
    EXPECT_TRUE(m.violations.empty()) << m.violations.front();
  }
}

TEST(ReplyEditor, DropsTheKeyPastTwoHundredFiftyFiveCharacters) {
  sim::Machine m = ElsewhereMachine();
  std::string dir = "D:\\" + std::string(252, 'A');  // 255 characters
  sim::Type(m, dir + "BC");
  sim::Type(m, "\r");
  sim::Type(m, "D:\\QB\r");
  EXPECT_FALSE(Locate(m).has_value());
  EXPECT_EQ(m.bells, 4);  // two for the not-found tests, two for dropped keys
  // The long reply fills the prompt row and three more.
  EXPECT_EQ(m.Row(2), "enter drive:directoryname..." + dir.substr(0, 52));
  EXPECT_EQ(m.Row(5), dir.substr(52 + 160));
}

TEST(ReplyEditor, RedoFromStartOnAMalformedLine) {
  sim::Machine m = ElsewhereMachine();
  sim::Type(m, "D:\\QB,X\rD:\\QB\r");
  EXPECT_FALSE(Locate(m).has_value());
  EXPECT_EQ(m.bells, 1);
  EXPECT_EQ(m.Row(2), "enter drive:directoryname...D:\\QB,X");
  EXPECT_EQ(m.Row(3), "");
  EXPECT_EQ(m.Row(4), "Redo from start");
  EXPECT_EQ(m.Row(5), "enter drive:directoryname...D:\\QB");
}

TEST(ReplyEditor, ScrollsAReplyThatRunsPastTheTextArea) {
  sim::Machine m = ElsewhereMachine();
  sim::RunPiece(m, [] {
    korvanus::SetUpConsole();
    for (int i = 0; i < 23; ++i) korvanus::PrintLine("filler");
  });
  std::string dir = "D:\\" + std::string(200, 'B');
  sim::Type(m, dir + "\rD:\\QB\r");
  sim::RunPiece(m, [] { korvanus::LocateTarget(); });
  EXPECT_EQ(m.Row(25), "");
  EXPECT_EQ(m.Row(24), "");
  EXPECT_EQ(m.Row(23), "enter drive:directoryname...D:\\QB");
  EXPECT_TRUE(m.violations.empty()) << m.violations.front();
}

// On a screen smaller than the reply, its start scrolls off the top: an
// edit there redraws the line from its start, of which only what lies on
// the screen may be drawn, the cursor too.
TEST(ReplyEditor, AReplyTallerThanTheScreenKeepsItsVisibleRows) {
  sim::Machine m(20, 5);  // text rows 1 to 4
  std::string dir = "D:";
  for (int i = 0; i < 7; ++i) dir += "\\BBBBBBBB";
  dir += "\\BBBBB";  // 71 characters: with the prompt, 99, on rows -1 to 3
  m.AddFile(dir + "\\QBASIC.EXE", test::Image());
  sim::Type(m, "X" + dir);  // the place after it, column 1 of row 4
  m.typed.insert(m.typed.end(), {sys::key::kHome, sys::key::kDelete, sys::key::kEnter});
  EXPECT_FALSE(Locate(m).has_value());
  EXPECT_TRUE(m.violations.empty()) << m.violations.front();
  std::string shown = "enter drive:directoryname..." + dir;
  EXPECT_EQ(m.Row(1), shown.substr(40, 20));
  EXPECT_EQ(m.Row(2), shown.substr(60, 20));
  EXPECT_EQ(m.Row(3), shown.substr(80, 20));
  EXPECT_EQ(m.Row(4), "");
}

// A reply of 230 characters on a screen of 40 columns and 5 text rows:
// with the prompt, rows -1 to 5. Edited down or emptied, its end comes to
// the top row or above it: the line comes down until the edit cursor is on
// the top row, behind the end of the prompt, so that what is typed there
// shows; what follows the line goes on behind its last character.
struct ScrolledCase {
  const char* name;
  std::vector<uint16_t> keys;  // the last one ends the line
  std::vector<std::string> rows;  // rows 1 to 3 at the end
  int cursorRow;  // at the wait for the last key
  int cursorColumn;
};

TEST(ReplyEditor, AReplyScrolledOffTheTopIsFollowedOnTheScreen) {
  using namespace sys::key;
  auto keys = [](int count, uint16_t key, std::vector<uint16_t> then) {
    std::vector<uint16_t> keys(count, key);
    keys.insert(keys.end(), then.begin(), then.end());
    return keys;
  };
  const std::string notFound = "Cannot find QBASIC.EXE.";
  const std::string bare = "enter drive:directoryname...";
  const std::string prompt = bare + "D:\\QB";
  const std::string keyWait = "Hit any key to return to system";
  const std::string tail(18, 'B');  // of the 30 characters left: 12 on row 0
  const ScrolledCase cases[] = {
      // Ended from its start: its end comes onto the screen before what follows.
      {"ended_from_its_start", {kHome, kEnter}, {std::string(40, 'B'), tail, notFound}, 1, 29},
      {"cursor_on_the_top_row", keys(1, kHome, keys(52, kRight, {kEnter})),
       {std::string(40, 'B'), tail, notFound}, 1, 1},
      // The last character in the last column of row 0: what follows on row 1.
      {"ending_at_the_top_row", keys(178, kBackspace, {kEnter}), {notFound, prompt, ""}, 1, 1},
      {"ending_above_the_screen", keys(200, kBackspace, {kEnter}), {tail, notFound, prompt}, 1, 19},
      {"emptied", {kEscape, kEnter}, {bare, notFound, prompt}, 1, 29},
      {"typed_after_emptying", {kEscape, 'D', ':', '\\', 'Q', 'B', kEnter}, {prompt, "", ""}, 1, 34},
      {"break_above_the_screen", keys(200, kBackspace, {kCtrlC}), {tail + "*Break*", keyWait, ""}, 1, 19},
      {"break_when_emptied", {kEscape, kCtrlC}, {bare + "*Break*", keyWait, ""}, 1, 29},
  };
  for (const ScrolledCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine m(40, 6);
    m.AddFile("D:\\QB\\QBASIC.EXE", test::Image());
    const std::string reply = "D:\\" + std::string(227, 'B');
    sim::Type(m, reply);
    m.typed.insert(m.typed.end(), c.keys.begin(), c.keys.end());
    sim::Type(m, "D:\\QB\r");
    m.typedLater = {sim::Char(' ')};
    Locate(m);
    EXPECT_TRUE(m.violations.empty()) << m.violations.front();
    for (int row = 1; row <= 3; ++row) EXPECT_EQ(m.Row(row), c.rows[row - 1]) << "row " << row;
    const sim::Machine::CursorSeen& seen = m.cursorAtKeys.at(reply.size() + c.keys.size() - 1);
    EXPECT_EQ(seen.row, c.cursorRow);
    EXPECT_EQ(seen.column, c.cursorColumn);
    EXPECT_TRUE(seen.shown);
  }
}

// With the output redirected the reply goes there as a line once it ends;
// the screen is never drawn on, nor is the cursor moved, by any edit.
TEST(RedirectedOutput, EditsDrawNothingOnTheScreen) {
  sim::Machine m = ElsewhereMachine();
  m.stdoutIsConsole = false;
  m.cursorRow = 7;
  m.cursorColumn = 9;
  sim::Type(m, "X");
  m.typed.insert(m.typed.end(), {sys::key::kBackspace, sys::key::kEscape});
  sim::Type(m, "D:\\QBQ");
  m.typed.insert(m.typed.end(), {sys::key::kLeft, sys::key::kDelete, sys::key::kHome,
                                 sys::key::kRight, sys::key::kEnd});
  sim::Type(m, "\r");
  EXPECT_FALSE(Locate(m).has_value());
  EXPECT_EQ(m.stdoutBytes, "\aCannot find QBASIC.EXE.\r\nenter drive:directoryname...D:\\QB\r\n");
  EXPECT_EQ(m.ScreenText(), std::string(25, '\n'));
  EXPECT_EQ(m.cursorRow, 7);
  EXPECT_EQ(m.cursorColumn, 9);
}

struct BreakCase {
  const char* name;
  uint16_t key;
};

class BreakAtThePrompt : public ::testing::TestWithParam<BreakCase> {};

TEST_P(BreakAtThePrompt, EndsTheRunBehindTheTypedText) {
  sim::Machine m = ElsewhereMachine();
  sim::Type(m, "D:");
  m.typed.push_back(GetParam().key);
  sim::Type(m, "typed ahead");
  m.typedLater = {sim::Char(' ')};
  auto status = Locate(m);
  ASSERT_TRUE(status.has_value());
  test::ExpectCleanEnd(m, *status);
  EXPECT_EQ(m.Row(2), "enter drive:directoryname...D:*Break*");
  EXPECT_EQ(m.Row(3), "Hit any key to return to system");
  EXPECT_TRUE(m.typed.empty() && m.typedLater.empty());
}

INSTANTIATE_TEST_SUITE_P(Keys, BreakAtThePrompt,
                         ::testing::Values(BreakCase{"ctrl_c", sys::key::kCtrlC},
                                           BreakCase{"ctrl_break", sys::key::kCtrlBreak}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RedirectedInput, CarriageReturnEndsLinesAndLineFeedsAreIgnored) {
  sim::Machine m = ElsewhereMachine();
  m.stdinIsConsole = false;
  m.stdoutIsConsole = false;
  constexpr char kInput[] = "\n\nD:\\Q\nB\0,1\r\nD:\\QB\r\n";  // a zero byte is no key either
  m.stdinBytes.assign(kInput, sizeof kInput - 1);
  EXPECT_FALSE(Locate(m).has_value());
  EXPECT_EQ(m.stdoutBytes,
            "\aCannot find QBASIC.EXE.\r\n"
            "enter drive:directoryname...D:\\QB,1\r\n"
            "\r\nRedo from start\r\n"
            "enter drive:directoryname...D:\\QB\r\n");
}

TEST(RedirectedInput, EndingMidReplyIsInputPastEndOfFile) {
  sim::Machine m = ElsewhereMachine();
  m.stdinIsConsole = false;
  m.stdoutIsConsole = false;
  m.stdinBytes = "D:\\Q";
  auto status = Locate(m);
  ASSERT_TRUE(status.has_value());
  test::ExpectCleanEnd(m, *status);
  EXPECT_THAT(m.stdoutBytes, test::IsReportOf("Input past end of file"));
  EXPECT_EQ(m.stdoutBytes.find("\aCannot find QBASIC.EXE.\r\nenter drive:directoryname...\r\n"), 0u);
}

TEST(RedirectedOutput, BreakFollowsTheTypedText) {
  sim::Machine m = ElsewhereMachine();
  m.stdoutIsConsole = false;
  sim::Type(m, "D:");
  m.typed.push_back(sys::key::kCtrlC);
  auto status = Locate(m);
  test::ExpectCleanEnd(m, *status);
  EXPECT_EQ(m.stdoutBytes,
            "\aCannot find QBASIC.EXE.\r\nenter drive:directoryname...D:*Break*");
}

}  // namespace
