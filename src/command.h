// Command capture: the command interpreter runs one command line, and its
// output, redirected into the result file, is scanned for one line.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform_tuning.h"
#include "text.h"

namespace korvanus {

// The file the interpreter's output is redirected into, in the current directory.
constexpr std::string_view ResultFile = "_RE$ULT_.$$$";
constexpr JoinedText<ResultFile.size()> kResultFileName = Join<ResultFile.size()>(ResultFile);

constexpr uint16_t kMaxCommandLength = sys::kMaxCommandLength;

[[gnu::noinline]] void RunCommand(std::string_view command);
// The same for a command whose output goes into the result file.
[[gnu::noinline]] void RunCapturedCommand(std::string_view command);

// Whether a line of the result file, with the blanks at both ends removed,
// equals expected.
[[gnu::noinline]] bool ResultHasLine(std::string_view expected);

// Tells, one byte at a time and in constant memory, whether one line of a
// text equals an expected text once trimmed of blanks.
class LineMatcher {
 public:
  explicit constexpr LineMatcher(std::string_view expected)
      : expected_(expected),
        impossible_(!expected.empty() &&
                    (expected.front() == ' ' || expected.back() == ' ')) {}
  void StartLine();
  [[gnu::always_inline]] inline void Add(uint8_t byte);
  bool Matches() const;
  bool Failed() const { return failed_; }  // this line can no longer match
  // Whether a line that begins with byte cannot match, and giving it up.
  bool RejectsFirst(uint8_t byte) const {
    return impossible_ || (byte != ' ' && (expected_.empty() ||
                                           byte != static_cast<uint8_t>(expected_[0])));
  }
  void Reject() { failed_ = true; }

 private:
  std::string_view expected_;
  bool impossible_;
  bool leading_ = true;
  bool failed_ = false;
  uint16_t matched_ = 0;
};

// Splits the bytes of a result file into lines and matches each one.
class ResultScanner {
 public:
  static constexpr uint16_t kMaxLineLength = 32766;

  explicit constexpr ResultScanner(std::string_view expected)
      : matcher_(expected) {}
  // False once the text has ended (Ctrl+Z) or a line is too long.
  bool Feed(uint8_t byte);
  bool Feed(const uint8_t* bytes, uint16_t count);
  // At the physical end of the file.
  void Finish();
  bool LineFound() const { return lineFound_; }
  bool LineTooLong() const { return lineTooLong_; }

 private:
  [[gnu::always_inline]] inline bool FeedByte(uint8_t byte);
  void StartLine();
  void EndLine();

  LineMatcher matcher_;
  uint16_t lineLength_ = 0;
  bool inLine_ = false;
  bool afterEndingCR_ = false;
  bool afterTextLF_ = false;
  bool lineFound_ = false;
  bool lineTooLong_ = false;
};

}  // namespace korvanus
