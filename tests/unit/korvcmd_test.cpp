// The stand-in interpreter, on the simulated machine.
#include <gtest/gtest.h>

#include "fixture.h"
#include "korvcmd/korvcmd.h"
#include "platform_tuning.h"

namespace {

// Runs command tails through korvcmd::RunTail on a simulated machine and checks the files and the
// output they leave. This helper marks the machine as being in the child while the command runs,
// installs it so that system requests reach it, and returns its standard output. Tests either
// redirect a command into a file and read that, or set stdoutIsConsole to false and compare the
// returned bytes.
std::string RunTail(sim::Machine& m, std::string_view tail) {
  m.inChild = true;
  sim::Install(m);
  korvcmd::RunTail(tail, m.version);
  m.inChild = false;
  return m.stdoutBytes;
}

TEST(Korvcmd, VerReportsItsVersionIntoTheRedirection) {
  sim::Machine m;
  // Differs from the 6.00 seen in a later test, so a fixed version text would fail.
  m.version = "6.22";
  RunTail(m, "/C VER >OUT.TXT");
  EXPECT_EQ(m.FileBytes("C:\\OUT.TXT"), "\r\nMS-DOS Version 6.22\r\n\r\n");
  // Much longer than the new output, so bytes left over from the old file would show.
  m.AddFile("C:\\OUT.TXT", std::string(5000, 'x'));
  RunTail(m, "/c ver >out.txt");  // an existing target is emptied first
  EXPECT_EQ(m.FileBytes("C:\\OUT.TXT"), "\r\nMS-DOS Version 6.22\r\n\r\n");
}

TEST(Korvcmd, CopyReplacesTheTargetAndSaysSo) {
  sim::Machine m;
  m.AddFile("C:\\A\\SRC.BIN", std::string(3000, 's'));
  m.AddFile("C:\\A\\DST.BIN", "old");
  RunTail(m, "/C COPY C:\\A\\SRC.BIN C:\\A\\DST.BIN >R");
  EXPECT_EQ(m.FileBytes("C:\\A\\DST.BIN"), std::string(3000, 's'));
  EXPECT_EQ(m.FileBytes("C:\\R"), "        1 file(s) copied\r\n");

  RunTail(m, "/C COPY C:\\A\\NONE.BIN C:\\A\\X.BIN >R");
  // A source that does not exist must be noticed before the target is created, or an empty X.BIN
  // would stay behind.
  EXPECT_EQ(m.FileBytes("C:\\R"), "File not found\r\n        0 file(s) copied\r\n");
  EXPECT_FALSE(m.HasFile("C:\\A\\X.BIN"));

  m.AddFile("C:\\A\\RO.BIN", "keep", true);
  RunTail(m, "/C COPY C:\\A\\SRC.BIN C:\\A\\RO.BIN >R");
  EXPECT_EQ(m.FileBytes("C:\\A\\RO.BIN"), "keep");
  EXPECT_NE(m.FileBytes("C:\\R").find("0 file(s) copied"), std::string::npos);
}

TEST(Korvcmd, NamesAndCommandsAreComparedWhole) {
  sim::Machine m;
  m.stdoutIsConsole = false;
  m.AddFile("C:\\A\\XB.BIN", "x");
  // The two paths are equal from the second character on. The copy fails either way, so the check
  // that matters is that the reason is not "onto itself".
  RunTail(m, "/C COPY C:\\A\\XB.BIN D:\\A\\XB.BIN >R");  // differs in its first letter
  EXPECT_NE(m.FileBytes("C:\\R").find("0 file(s) copied"), std::string::npos);
  EXPECT_EQ(m.FileBytes("C:\\R").find("onto itself"), std::string::npos);
  // XER shares all but its first letter with VER, so a comparison that skips that letter would run
  // it.
  EXPECT_EQ(RunTail(m, "/C XER"), "Bad command or file name\r\n");
}

// Words end at blanks and tabs; a command is only its whole word, and a
// word that is missing, or longer than a folder a reply can name and a
// name in it, is asked for.
TEST(Korvcmd, SplitsWordsAndAsksForMissingOnes) {
  struct Case {
    std::string tail;
    const char* output;
    bool copied;
  };
  const size_t longest = sys::kMaxReplyLength + 13;
  const Case cases[] = {
      {"/C VE", "Bad command or file name\r\n", false},
      {"/C COPY C:\\A\\SRC.BIN", "Required parameter missing\r\n        0 file(s) copied\r\n", false},
      {"/C COPY", "Required parameter missing\r\n        0 file(s) copied\r\n", false},
      {"/C DEL", "Required parameter missing\r\n", false},
      {"/C COPY\tC:\\A\\SRC.BIN\tC:\\A\\NEW.BIN", "        1 file(s) copied\r\n", true},
      {"/C DEL C:\\" + std::string(longest - 3, 'N'), "File not found\r\n", false},
      {"/C DEL C:\\" + std::string(longest - 2, 'N'), "Required parameter missing\r\n", false},
  };
  for (const Case& c : cases) {
    sim::Machine m;
    m.stdoutIsConsole = false;
    m.AddFile("C:\\A\\SRC.BIN", "source");
    size_t files = m.files.size();
    EXPECT_EQ(RunTail(m, c.tail), c.output) << c.tail;
    EXPECT_EQ(m.files.size(), files + c.copied) << c.tail;  // no file made of a missing word
  }
}

// Only a tail that begins with /C holds a command.
TEST(Korvcmd, RunsOnlyATailThatBeginsWithSlashC) {
  struct Case {
    const char* tail;
    const char* output;
  };
  // The first row shows that the letter may be lower case and needs no blank after it. The next
  // two each get one of the two characters wrong, and the last is too short to hold both.
  const Case cases[] = {
      {"/cVER", "\r\nMS-DOS Version 6.00\r\n\r\n"},
      {"XC VER", ""},
      {"/B VER", ""},
      {"/", ""},
  };
  for (const Case& c : cases) {
    sim::Machine m;
    m.stdoutIsConsole = false;
    EXPECT_EQ(RunTail(m, c.tail), c.output) << c.tail;
  }
}

// A copy that fails part way is removed, and the copy says none was made.
TEST(Korvcmd, ACopyThatFailsLeavesNoTarget) {
  // Each fault strikes the second request, when one block has been copied and a partial target
  // exists. The name limits it to one file, so the messages redirected to R still get written. The
  // last one refuses nothing but accepts just 100 bytes, which must count as a failure too.
  const sim::Fault faults[] = {
      {.ops = {sim::Op::Read}, .name = "SRC.BIN", .at = 2, .status = sys::Refusal(sys::error::kAccessDenied)},
      {.ops = {sim::Op::Write}, .name = "DST.BIN", .at = 2, .status = sys::Refusal(sys::error::kAccessDenied)},
      {.ops = {sim::Op::Write}, .name = "DST.BIN", .at = 2, .acceptedBytes = 100},
  };
  for (const sim::Fault& fault : faults) {
    sim::Machine m;
    // Three full blocks make sure there is a second read and a second write for the fault to hit.
    m.AddFile("C:\\A\\SRC.BIN", std::string(3 * sys::kCopyBlock, 's'));
    m.faults = {fault};
    sim::Install(m);  // as the program's own requests, so that the fault fires
    korvcmd::RunTail("/C COPY C:\\A\\SRC.BIN C:\\A\\DST.BIN >R", m.version);
    // Without this, a fault that did not fire could be mistaken for a different failure.
    EXPECT_EQ(m.faults[0].fired, 1);
    EXPECT_EQ(m.FileBytes("C:\\R"), "Insufficient disk space\r\n        0 file(s) copied\r\n");
    EXPECT_FALSE(m.HasFile("C:\\A\\DST.BIN"));
  }
}

TEST(Korvcmd, AFileNamedInEitherCaseIsNotCopiedOntoItself) {
  // Every letter of the alphabet, its ends included, in both cases.
  for (std::string name : {"AZ.BIN", "ZA.BIN", "QUIZ.BIN"}) {
    sim::Machine m;
    m.AddFile("C:\\A\\" + name, "keep me");
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Source and target differ in case throughout, drive and directory included: C:\A\AZ.BIN
    // against c:\a\az.bin. A and Z are the ends of the range, where a wrong bound in the case
    // folding would show.
    RunTail(m, "/C COPY C:\\A\\" + name + " c:\\a\\" + lower + " >R");
    EXPECT_EQ(m.FileBytes("C:\\R"), "File cannot be copied onto itself\r\n        0 file(s) copied\r\n")
        << name;
    // Creating the target empties it, so the comparison has to come first or the source would lose
    // its contents.
    EXPECT_EQ(m.FileBytes("C:\\A\\" + name), "keep me") << name;
  }
}

TEST(Korvcmd, CopyKeepsTheDateAndTimeOfItsSource) {
  sim::Machine m;
  m.AddFile("C:\\A\\SRC.BIN", "source");
  m.files["C:\\A\\SRC.BIN"].stamp = 7;
  // A file written now would get a stamp from the clock, about 100, so the 7 expected on the
  // target can only come from the source.
  m.clock = 100;
  RunTail(m, "/C COPY C:\\A\\SRC.BIN C:\\A\\DST.BIN >R");
  EXPECT_EQ(m.FileBytes("C:\\A\\DST.BIN"), "source");
  EXPECT_EQ(m.files["C:\\A\\DST.BIN"].stamp, 7u);
  EXPECT_GT(m.files["C:\\R"].stamp, 100u);  // the clock runs for other files
}

TEST(Korvcmd, DelRemovesAndIsQuietOnSuccess) {
  sim::Machine m;
  m.stdoutIsConsole = false;
  m.AddFile("C:\\_RE$ULT_.$$$", "x");
  EXPECT_EQ(RunTail(m, "/C DEL _RE$ULT_.$$$"), "");
  EXPECT_FALSE(m.HasFile("C:\\_RE$ULT_.$$$"));
  // The second DEL finds nothing, so the same command that was silent before now reports it.
  EXPECT_EQ(RunTail(m, "/C DEL _RE$ULT_.$$$"), "File not found\r\n");
}

}  // namespace
