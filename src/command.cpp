#include "command.h"

#include "console.h"
#include "ends.h"
#include "failures.h"
#include "files.h"
#include "platform.h"
#include "platform_tuning.h"
#include "text.h"

namespace korvanus {
namespace {

constexpr std::string_view kSwitch = "/C ";
constexpr std::string_view kComspec = "COMSPEC=";
constexpr const char* kDefaultInterpreter = "\\COMMAND.COM";
constexpr uint8_t kCarriageReturn = 13;
constexpr uint8_t kLineFeed = 10;
constexpr uint8_t kCtrlZ = 26;
constexpr uint16_t kResultBlock = sys::kResultBlock;

const char* InterpreterPath() {
  for (uint16_t i = 0;; ++i) {
    const char* entry = sys::EnvironmentString(i);
    if (entry == nullptr) return kDefaultInterpreter;
    if (StartsWith(entry, kComspec)) {
      return entry + kComspec.size();
    }
  }
}

void HandMachineOver() {
  sys::ReleaseMemory();
  HandSettingsBack();
  PlaceCursor(OutputPosition());
  ShowCursor();
}

void TakeMachineBack(Place place) {
  bool reclaimed = sys::ReclaimMemory();
  TakeSettingsOver();
  AdoptCursorPosition();
  HideCursor();
  // The interpreter may leave the cursor on the bottom row, below the text
  // area: a line end brings the next message back into it.
  if (OutputPosition().row >= BottomRow()) {
    ScrollTextArea();
    SetOutputPosition({LastTextRow(), 1});
  }
  if (!reclaimed) ReportFailure(Failure::kOutOfMemory, place);
}

Failure OpenResultFailure(const sys::Status& status) {
  switch (status.error) {
    case sys::error::kPathNotFound:
      return FileStepFailure(status, Failure::kPathNotFound);
    case sys::error::kAccessDenied:
      return FileStepFailure(status, Failure::kPathFileAccessError);
    default:
      return FileStepFailure(status, Failure::kFileNotFound);
  }
}

// Needed only between commands: a platform may give its memory to the
// interpreter while a command runs.
[[gnu::section(".between_commands")]] uint8_t resultBlock[kResultBlock];

void Run(std::string_view command, Place place) {
  if (command.size() > kMaxCommandLength) {
    ReportFailure(Failure::kIllegalFunctionCall, place);
  }
  char tail[kSwitch.size() + kMaxCommandLength];
  uint16_t length = 0;
  for (char c : kSwitch) tail[length++] = c;
  for (char c : command) tail[length++] = c;

  const char* interpreter = InterpreterPath();
  HandMachineOver();
  sys::Status status = sys::Execute(interpreter, tail, length);
  TakeMachineBack(place);
  if (!status.ok()) {
    ReportFailure(status.error == sys::error::kInsufficientMemory
                      ? Failure::kOutOfMemory
                      : Failure::kIllegalFunctionCall,
                  place);
  }
}

}  // namespace

void RunCommand(std::string_view command) { Run(command, KORVANUS_CALLER_PLACE()); }

// Only what this command writes may confirm it: an answer left by an earlier
// command, or an earlier run, is removed first.
void RunCapturedCommand(std::string_view command) {
  Place place = KORVANUS_CALLER_PLACE();
  sys::Status status = sys::Delete(kResultFileName.CString());
  if (!status.ok() && !IsMissingFile(status)) {
    ReportFailure(FileStepFailure(status, Failure::kPathFileAccessError), place);
  }
  Run(command, place);
}

bool ResultHasLine(std::string_view expected) {
  Place place = KORVANUS_CALLER_PLACE();
  sys::Handle handle = 0;
  sys::Status status = OpenFile(kResultFileName.CString(), sys::Access::Read, &handle);
  if (!status.ok()) ReportFailure(OpenResultFailure(status), place);

  ResultScanner scanner(expected);
  for (;;) {
    uint16_t done = 0;
    FailUnlessDone(sys::Read(handle, resultBlock, kResultBlock, &done),
                   Failure::kPathFileAccessError, place);
    if (done == 0) {
      scanner.Finish();
      break;
    }
    if (!scanner.Feed(resultBlock, done)) break;
  }
  if (scanner.LineTooLong()) ReportFailure(Failure::kIllegalFunctionCall, place);
  CloseEveryFileOrFail(place);
  return scanner.LineFound();
}

void LineMatcher::StartLine() {
  leading_ = true;
  failed_ = impossible_;
  matched_ = 0;
}

inline void LineMatcher::Add(uint8_t byte) {
  if (failed_) return;
  if (leading_) {
    if (byte == ' ') return;
    leading_ = false;
  }
  if (matched_ < expected_.size()) {
    if (byte == static_cast<uint8_t>(expected_[matched_])) {
      ++matched_;
    } else {
      failed_ = true;
    }
    return;
  }
  if (byte != ' ') failed_ = true;  // only blanks may follow the text
}

bool LineMatcher::Matches() const {
  return !failed_ && matched_ == expected_.size();
}

// A byte that is only text: no line end, no end of file, not dropped.
bool IsPlainText(uint8_t byte) {
  return byte > kCtrlZ || (byte != 0 && byte != kLineFeed && byte != kCarriageReturn &&
                           byte != kCtrlZ);
}

// The first byte from text on that is not plain text, or end. Every byte that
// is not lies below Ctrl+Z + 1, so whole words without such a byte are
// passed over at once where the platform scans by words.
[[gnu::always_inline]] inline const uint8_t* SkipPlainText(const uint8_t* text,
                                                        const uint8_t* end) {
  for (;;) {
    if constexpr (sys::kFastScan) {
      // Of the flagged bytes the first is always one below Ctrl+Z + 1 (the
      // words are read little-endian).
      constexpr uint64_t kOnes = 0x0101010101010101ull;
      auto below = [](const uint8_t* at) {
        uint64_t word;
        __builtin_memcpy(&word, at, 8);
        return (word - kOnes * (kCtrlZ + 1)) & ~word & (kOnes * 0x80);
      };
      while (end - text >= 8) {
        uint64_t flagged = below(text);
        if (flagged != 0) {
          text += __builtin_ctzll(flagged) / 8;
          break;
        }
        text += 8;
      }
    }
    while (text != end && *text > kCtrlZ) ++text;
    if (text == end || !IsPlainText(*text)) return text;
    ++text;  // a control character that is text, such as a tab
  }
}

bool ResultScanner::Feed(const uint8_t* bytes, uint16_t count) {
  const uint8_t* end = bytes + count;
  for (const uint8_t* at = bytes; at != end;) {
    // The text of a line that can no longer match only counts its length.
    if (inLine_ && !afterEndingCR_ && matcher_.Failed() && IsPlainText(*at)) {
      const uint8_t* after = SkipPlainText(at, end);
      uint32_t length = lineLength_ + static_cast<uint32_t>(after - at);
      if (length > kMaxLineLength) {
        lineTooLong_ = true;
        return false;
      }
      lineLength_ = static_cast<uint16_t>(length);
      afterTextLF_ = false;
      at = after;
      continue;
    }
    if constexpr (sys::kFastScan) {
      // Most lines fail at their first byte: a whole line of text and CR LF
      // inside the block is passed over without a change of state.
      if (!inLine_ && !afterEndingCR_ && IsPlainText(*at) && matcher_.RejectsFirst(*at)) {
        const uint8_t* after = SkipPlainText(at + 1, end);
        if (after - at <= kMaxLineLength && end - after >= 2 &&
            after[0] == kCarriageReturn && after[1] == kLineFeed) {
          at = after + 2;
          continue;
        }
        StartLine();
        matcher_.Reject();
        lineLength_ = 1;
        ++at;
        continue;
      }
      // The usual line end, CR LF, without a call per byte.
      if (*at == kCarriageReturn && inLine_ && !afterTextLF_ && !afterEndingCR_) {
        EndLine();
        if (++at != end && *at == kLineFeed) {
          ++at;
        } else {
          afterEndingCR_ = true;
        }
        continue;
      }
    }
    // The rest one at a time; inline where the platform scans fast.
    bool goesOn = sys::kFastScan ? FeedByte(*at) : Feed(*at);
    ++at;
    if (!goesOn) return false;
  }
  return true;
}

bool ResultScanner::Feed(uint8_t byte) { return FeedByte(byte); }

bool ResultScanner::FeedByte(uint8_t byte) {
  if (byte == kCtrlZ) {
    Finish();
    return false;
  }
  if (afterEndingCR_) {
    afterEndingCR_ = false;
    if (byte == kLineFeed) return true;
  }
  if (!inLine_) StartLine();
  if (byte == kCarriageReturn && !afterTextLF_) {
    EndLine();
    afterEndingCR_ = true;
    return true;
  }
  afterTextLF_ = byte == kLineFeed;
  if (byte == 0) return true;  // read, but never part of the text
  if (++lineLength_ > kMaxLineLength) {
    lineTooLong_ = true;
    return false;
  }
  matcher_.Add(byte);
  return true;
}

void ResultScanner::Finish() {
  if (inLine_) EndLine();
}

void ResultScanner::StartLine() {
  inLine_ = true;
  afterTextLF_ = false;
  lineLength_ = 0;
  matcher_.StartLine();
}

void ResultScanner::EndLine() {
  inLine_ = false;
  if (matcher_.Matches()) lineFound_ = true;
}

}  // namespace korvanus
