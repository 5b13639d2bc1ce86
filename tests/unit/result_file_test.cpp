// The result file: removed before a captured command, scanned for a line.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"
#include "services/console.h"
#include "services/result_file.h"
#include "services/result_scan.h"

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
      // Line ends at the edges of eight-byte words, which the fast way reads.
      {"cr_ends_a_word", "abcdefg\r1 file(s) copied\r\nabcdef\r\nabcdef\r\n", "1 file(s) copied", true},
      {"cr_lf_across_words", "abcdef\r\n1 file(s) copied\r\n", "1 file(s) copied", true},
      {"lf_starts_a_word", "abcdefgh\n1 file(s) copied\r\n", "1 file(s) copied", false},
      {"short_lines_then_match", "ab\r\ncd\r\nef\r\ngh\r\n1 file(s) copied\r\n",
       "1 file(s) copied", true},
      {"short_lines_then_blank_led", "ab\r\ncd\r\nef\r\n  1 file(s) copied\r\n",
       "1 file(s) copied", true},
      {"text_lf_then_cr", "abcdefg\n\r1 file(s) copied\r\n", "1 file(s) copied", false},
      {"ctrl_z_amid_short_lines", "ab\r\nc\x1A\r\nef\r\ngh\r\n1 file(s) copied\r\n",
       "1 file(s) copied", false},
      // Texts that agree with the line but for one byte inside, which the
      // fast way's first look (first, last and rarest bytes) lets through.
      {"differs_at_the_second_byte", "MX-DOS Version 6.00\r\n", kVersion, false},
      {"differs_inside_the_first_16", "MS-DOS Versiom 6.00\r\n", kVersion, false},
      {"differs_past_the_first_16", "MS-DOS Version 6.10\r\n", kVersion, false},
      {"differs_amid_copied", "1 file(s) cxpied\r\n", "1 file(s) copied", false},
      // A text shorter than a vector, compared near the end of a block.
      {"differs_amid_a_short_text", "axc\r\n", "abc", false},
      {"nul_after_the_text", "  1 file(s) copied \0 \r\n"s, "1 file(s) copied", true},
      {"one_byte_text", "B\r\nA\r\n", "A", true},
      {"one_byte_text_not_alone", "B\r\nAA\r\n A B\r\nBA\r\n", "A", false},
      // The line is trimmed, the text is not: a text with a blank at an end
      // matches no line.
      {"text_led_by_a_blank", "  A\r\n", " A", false},
      {"text_ending_in_a_blank", "A  \r\n", "A ", false},
      // A CR always ends a line that has no LF of its own.
      {"text_with_a_cr", "A\rB\r\n", "A\rB", false},
      {"text_with_a_cr_after_lf", "A\n\rB\r\n", "A\n\rB", true},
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

// Feeds bytes to a scanner in blocks of block bytes, as a file is read.
template <typename Scanner>
Scanner Scan(std::string_view expected, const std::string& bytes, size_t block) {
  Scanner scanner(expected);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
  bool going = true;
  for (size_t at = 0; going && at < bytes.size(); at += block) {
    going = scanner.Feed(data + at, std::min(block, bytes.size() - at));
  }
  if (going) scanner.Finish();
  return scanner;
}

using SmallWay = korvanus::BasicResultScanner<korvanus::SmallScan>;
using FastWay = korvanus::BasicResultScanner<korvanus::FastScan>;

// Both ways to pass over text, the one that ships on MS-DOS and the one on
// the host, give every case the same answer, however the file is cut.
TEST_P(ResultScan, EitherWayAndInAnyBlocks) {
  const ScanCase& c = GetParam();
  for (size_t block : {1, 2, 3, 7, 8, 9, 4096}) {
    SCOPED_TRACE(block);
    EXPECT_EQ(Scan<SmallWay>(c.expected, c.bytes, block).LineFound(), c.found);
    EXPECT_EQ(Scan<FastWay>(c.expected, c.bytes, block).LineFound(), c.found);
  }
}

// The same cases amid runs of ordinary lines, at every offset of the fast
// way's 64-byte chunks, so that its pass over whole lines meets each case
// wherever a chunk cuts it: the answer stays.
TEST_P(ResultScan, AmidRunsOfLinesAtEveryOffset) {
  const ScanCase& c = GetParam();
  for (size_t shift = 0; shift < 64; ++shift) {
    std::string bytes = std::string(shift, 'n') + "\r\n";
    for (int i = 0; i < 12; ++i) bytes += "noise " + std::to_string(i) + "\r\n";
    bytes += c.bytes + "\r\n";
    for (int i = 0; i < 12; ++i) bytes += "MS-DOS Version 5.00\r\n";
    for (size_t block : {size_t{64}, size_t{65}, size_t{77}, size_t{100}, size_t{4096}, bytes.size()}) {
      SCOPED_TRACE(testing::Message() << "shift " << shift << ", block " << block);
      ASSERT_EQ(Scan<FastWay>(c.expected, bytes, block).LineFound(), c.found);
      ASSERT_EQ(Scan<SmallWay>(c.expected, bytes, block).LineFound(), c.found);
    }
  }
}

TEST(SkipText, EveryWayStopsAtTheSameByte) {
  // A text byte everywhere but one place, for each place and each byte;
  // long enough for two of the fast way's vectors.
  for (int special = 0; special < 256; ++special) {
    for (size_t place = 0; place < 40; ++place) {
      std::string bytes(40, 'x');
      bytes[place] = static_cast<char>(special);
      for (size_t from = 0; from <= bytes.size(); ++from) {
        const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
        const uint8_t* end = data + bytes.size();
        const uint8_t* byBytes = korvanus::SkipTextByBytes(data + from, end);
        ASSERT_EQ(korvanus::SkipTextByWords(data + from, end), byBytes)
            << "byte " << special << " at " << place << " from " << from;
        ASSERT_EQ(korvanus::SkipTextByVectors(data + from, end), byBytes)
            << "byte " << special << " at " << place << " from " << from;
        bool stops = special <= 26 && place >= from;
        ASSERT_EQ(byBytes, stops ? data + place : end);
      }
    }
  }
}

// The mask of a comparison's true bytes, in one instruction or a byte at a
// time, for every pattern of sixteen bytes.
TEST(TrueBytes, BothWaysGiveEachBytesBit) {
  for (uint32_t pattern = 0; pattern < 0x10000; ++pattern) {
    korvanus::ByteVector flags{};
    for (int i = 0; i < 16; ++i) flags[i] = (pattern >> i) & 1 ? 0xFF : 0;
    ASSERT_EQ(korvanus::TrueBytes(flags), pattern);
    ASSERT_EQ(korvanus::TrueBytesByBytes(flags), pattern);
  }
}

// The scanner alone, on lines far longer than any buffer it has.
TEST(ResultScanner, DecidesLongLinesInConstantMemory) {
  auto scan = [](const std::string& bytes) {
    return Scan<korvanus::ResultScanner>("1 file(s) copied", bytes, 4096);
  };
  std::string padded = std::string(32766 - 16, ' ') + "1 file(s) copied";
  EXPECT_TRUE(scan(padded).LineFound());
  EXPECT_FALSE(scan(padded).LineTooLong());
  EXPECT_TRUE(scan(" " + padded).LineTooLong());
  EXPECT_TRUE(scan(std::string(3'000'000, 'x') + "\r\n").LineTooLong());
  // Zero bytes do not count towards the length.
  EXPECT_FALSE(scan(std::string(40000, '\0') + "1 file(s) copied").LineTooLong());
}

std::string Repeated(const std::string& text, size_t times) {
  std::string repeated;
  for (size_t i = 0; i < times; ++i) repeated += text;
  return repeated;
}

struct LongLineCase {
  const char* name;
  std::string line;  // with its line end
  bool found;
  bool tooLong;
};

std::vector<LongLineCase> LongLineCases() {
  using namespace std::string_literals;
  const std::string copied = "1 file(s) copied";
  const size_t longest = korvanus::ResultScanner::kMaxLineLength;
  return {
      {"longest", std::string(longest, 'y') + "\r\n", false, false},
      {"one_over", std::string(longest + 1, 'y') + "\r\n", false, true},
      {"longest_lone_cr", std::string(longest, 'y') + "\r", false, false},
      {"one_over_lone_cr", std::string(longest + 1, 'y') + "\r", false, true},
      {"blanks_then_text_at_the_longest", std::string(longest - 16, ' ') + copied + "\r\n", true, false},
      {"blanks_then_text_one_over", std::string(longest - 15, ' ') + copied + "\r\n", false, true},
      {"text_then_blanks_to_the_longest", copied + std::string(longest - 16, ' ') + "\r\n", true, false},
      {"text_then_blanks_one_over", copied + std::string(longest - 15, ' ') + "\r\n", false, true},
      {"lines_just_under", (std::string(longest - 6, 'y') + "\r\n") + (std::string(longest - 6, 'y') + "\r\n"),
       false, false},
      // An LF of the line's own keeps the CR after it in the line.
      {"lf_cr_pairs_are_one_line", Repeated("\n\r", 20000) + "\r\n", false, true},
      {"zero_bytes_do_not_count", std::string(40000, '\0') + copied + "\r\n", true, false},
      {"zero_bytes_amid_the_longest", std::string(longest - 16, 'y') + std::string(100, '\0') + copied + "\r\n",
       false, false},
      {"ctrl_z_before_the_limit", std::string(longest, 'y') + "\x1A" + std::string(10, 'y'), false, false},
  };
}

class LongLine : public ::testing::TestWithParam<LongLineCase> {};

// Lines at the longest among ordinary lines, either way, however the file is
// cut: a line over the limit ends the scan, one at it is still read.
TEST_P(LongLine, EndsTheScanOnlyPastTheLimit) {
  const LongLineCase& c = GetParam();
  std::string bytes;
  for (int i = 0; i < 40; ++i) bytes += "noise " + std::to_string(i) + "\r\n";
  bytes += c.line;
  for (int i = 0; i < 40; ++i) bytes += "MS-DOS Version 5.00\r\n";
  for (size_t block : {size_t{4096}, size_t{65024}, bytes.size()}) {
    SCOPED_TRACE(block);
    auto check = [&](const auto& scanner) {
      EXPECT_EQ(scanner.LineTooLong(), c.tooLong);
      if (!c.tooLong) {
        EXPECT_EQ(scanner.LineFound(), c.found);
      }
    };
    check(Scan<FastWay>("1 file(s) copied", bytes, block));
    check(Scan<SmallWay>("1 file(s) copied", bytes, block));
  }
}

INSTANTIATE_TEST_SUITE_P(AtTheLimit, LongLine, ::testing::ValuesIn(LongLineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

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
  m.faults.push_back({.ops = {c.op}, .name = "_RE$ULT_", .status = c.status});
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
  if (c.deleteFault) m.faults.push_back({.ops = {sim::Op::Delete}, .status = *c.deleteFault});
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

}  // namespace
