// The scan of a result file: whether one of its lines, trimmed of blanks,
// equals an expected text. It reads the file in blocks and keeps constant
// memory. The rules: Ctrl+Z ends the text; a carriage return ends a line
// (with the line feed right after it) unless it follows a line feed of the
// line's own text; a zero byte is read but is no part of the text; a line
// longer than 32,766 characters ends the scan.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "platform_tuning.h"

namespace korvanus {

constexpr uint8_t kCarriageReturn = 13;
constexpr uint8_t kLineFeed = 10;
constexpr uint8_t kCtrlZ = 26;

// The first byte from at on that is not above Ctrl+Z, or end: every byte
// that can end a line or the text, or be dropped, is such a byte. A byte at
// a time, or (below) eight at a time on a little-endian machine.
inline const uint8_t* SkipTextByBytes(const uint8_t* at, const uint8_t* end) {
  while (at != end && *at > kCtrlZ) ++at;
  return at;
}

// A word has a byte not above Ctrl+Z exactly when the subtraction flags one;
// of the flagged bytes the first (the words are read little-endian) is
// always such a byte.
inline const uint8_t* SkipTextByWords(const uint8_t* at, const uint8_t* end) {
  if constexpr (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) return SkipTextByBytes(at, end);
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  while (end - at >= 8) {
    uint64_t word;
    __builtin_memcpy(&word, at, 8);
    uint64_t flagged = (word - kOnes * (kCtrlZ + 1)) & ~word & (kOnes * 0x80);
    if (flagged != 0) return at + __builtin_ctzll(flagged) / 8;
    at += 8;
  }
  return SkipTextByBytes(at, end);
}

// The two ways a platform may scan: small, or fast. Both give the same
// answers; the small one takes a byte at a time, the fast one passes over
// text by words and whole lines that cannot match at once.
struct SmallScan {
  static constexpr bool kShortcuts = false;
};
struct FastScan {
  static constexpr bool kShortcuts = true;
};

// One line matched against the expected text, a run of its text at a time.
class LineMatcher {
 public:
  explicit constexpr LineMatcher(std::string_view expected)
      : expected_(expected),
        impossible_(!expected.empty() &&
                    (expected.front() == ' ' || expected.back() == ' ')) {}
  void StartLine() {
    leading_ = true;
    failed_ = impossible_;
    matched_ = 0;
  }
  // Text of the line: no line end, no zero byte, no Ctrl+Z. Compared by the
  // library's compare, many bytes at once.
  void Add(const uint8_t* at, const uint8_t* end) {
    if (failed_) return;
    if (leading_) {
      while (at != end && *at == ' ') ++at;
      if (at == end) return;
      leading_ = false;
    }
    // In locals: the bytes read could be any object, these among them.
    uint16_t matched = matched_;
    const char* expected = expected_.data();
    uint16_t size = static_cast<uint16_t>(expected_.size());
    uint16_t count = static_cast<uint16_t>(end - at) < size - matched
                         ? static_cast<uint16_t>(end - at)
                         : static_cast<uint16_t>(size - matched);
    if (__builtin_memcmp(at, expected + matched, count) != 0) {
      failed_ = true;
      return;
    }
    at += count;
    matched_ = static_cast<uint16_t>(matched + count);
    for (; at != end; ++at) {
      if (*at != ' ') {
        failed_ = true;  // only blanks may follow the text
        return;
      }
    }
  }
  // The same for one byte.
  void AddByte(uint8_t byte) {
    if (failed_) return;
    if (leading_) {
      if (byte == ' ') return;
      leading_ = false;
    }
    if (matched_ < expected_.size()) {
      if (byte == static_cast<uint8_t>(expected_[matched_])) {
        ++matched_;
        return;
      }
    } else if (byte == ' ') {
      return;  // only blanks may follow the text
    }
    failed_ = true;
  }
  bool Matches() const { return !failed_ && matched_ == expected_.size(); }
  // A byte that a line must begin with to match, or -1 when none can.
  int16_t FirstByte() const {
    return impossible_ || expected_.empty() ? -1 : static_cast<uint8_t>(expected_[0]);
  }

 private:
  std::string_view expected_;
  bool impossible_;
  bool leading_ = true;
  bool failed_ = false;
  uint16_t matched_ = 0;
};

template <typename Way>
class BasicResultScanner {
 public:
  static constexpr uint16_t kMaxLineLength = 32766;

  explicit constexpr BasicResultScanner(std::string_view expected) : matcher_(expected) {}

  // False once the text has ended (Ctrl+Z) or a line is too long.
  bool Feed(const uint8_t* bytes, uint16_t count) {
    if constexpr (!Way::kShortcuts) {
      for (uint16_t i = 0; i < count; ++i) {
        if (!Byte(bytes[i])) return false;
      }
      return true;
    } else {
      return FeedFast(bytes, count);
    }
  }
  // At the physical end of the file.
  void Finish() {
    if (inLine_) EndLine();
  }
  bool LineFound() const { return lineFound_; }
  bool LineTooLong() const { return lineTooLong_; }

 private:
  bool FeedFast(const uint8_t* bytes, uint16_t count) {
    const uint8_t* end = bytes + count;
    for (const uint8_t* at = bytes; at != end;) {
      if (!inLine_ && !afterEndingCR_) {  // at the start of a line
        at = PassOverLinesThatCannotMatch(at, end);
        if (at == end) break;
      }
      if (*at > kCtrlZ) {
        const uint8_t* stop = SkipTextByWords(at, end);
        if (!Text(at, stop)) return false;
        at = stop;
      } else if (*at == kCarriageReturn && end - at >= 2 &&
                 at[1] == kLineFeed && inLine_ && !afterTextLF_) {
        EndLine();  // the usual line end, CR LF, at once
        at += 2;
      } else if (!Byte(*at++)) {
        return false;
      }
    }
    return true;
  }

  // From the start of a line: passes over whole lines of text ended by CR
  // LF whose first byte already rules them out, where only their length
  // counts. Returns where the scan goes on a byte at a time.
  const uint8_t* PassOverLinesThatCannotMatch(const uint8_t* at, const uint8_t* end) const {
    int16_t first = matcher_.FirstByte();
    if (first >= 0) at = PassOverShortLinesByWords(at, end, static_cast<uint8_t>(first));
    while (at != end && *at > kCtrlZ && *at != ' ' && *at != first) {
      const uint8_t* stop = SkipTextByWords(at + 1, end);
      if (stop - at > kMaxLineLength || end - stop < 2 || stop[0] != kCarriageReturn ||
          stop[1] != kLineFeed) {
        break;
      }
      at = stop + 2;
    }
    return at;
  }

  // Eight bytes at a time, from the start of a line: while every byte is
  // text or a CR LF, no line is near the longest, and no line begins with a
  // blank or with first, no line can match. Returns the start of the line
  // where that stops holding (or where the bytes end).
  static const uint8_t* PassOverShortLinesByWords(const uint8_t* at, const uint8_t* end,
                                                  uint8_t first) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = kOnes * 0x80;
    constexpr uint64_t kLow = kOnes * 0x7F;
    // 80h in each byte of word equal to byte, or not above Ctrl+Z: exact.
    auto equal = [](uint64_t word, uint8_t byte) {
      uint64_t y = word ^ (kOnes * byte);
      return ~(((y & kLow) + kLow) | y) & kHigh;
    };
    auto controls = [](uint64_t word) {
      return ~(((word & kLow) + kOnes * (0x7F - kCtrlZ)) | word) & kHigh;
    };
    const uint8_t* lineStart = at;
    bool startNext = true;  // the next byte begins a line
    bool crLast = false;    // the last byte was a CR
    for (const uint8_t* word = at; end - word >= 8; word += 8) {
      if (word + 8 - lineStart > kMaxLineLength) break;
      uint64_t w;
      __builtin_memcpy(&w, word, 8);
      uint64_t stops = controls(w);
      if (stops == 0) {  // text only, inside a line: only its first byte may matter
        if (crLast || (startNext && (word[0] == ' ' || word[0] == first))) break;
        startNext = crLast = false;
        continue;
      }
      uint64_t cr = equal(w, kCarriageReturn);
      uint64_t lf = equal(w, kLineFeed);
      if ((stops & ~(cr | lf)) != 0) break;
      if (lf != (((cr << 8) | (crLast ? 0x80 : 0)) & kHigh)) break;  // only CR LF pairs
      uint64_t starts = ((lf << 8) | (startNext ? 0x80 : 0)) & kHigh;
      if ((starts & (equal(w, ' ') | equal(w, first))) != 0) break;
      if (lf != 0) lineStart = word + (63 - __builtin_clzll(lf)) / 8 + 1;
      crLast = (cr >> 63) != 0;
      startNext = (lf >> 63) != 0;
    }
    return lineStart;
  }

  void Continue() {
    afterEndingCR_ = false;
    if (!inLine_) {
      inLine_ = true;
      lineLength_ = 0;
      matcher_.StartLine();
    }
  }

  // Characters added to the line, at most a block's worth at a time.
  bool Count(uint16_t characters) {
    if (characters > kMaxLineLength - lineLength_) {
      lineTooLong_ = true;
      return false;
    }
    lineLength_ = static_cast<uint16_t>(lineLength_ + characters);
    return true;
  }

  // A run of text, the fast way.
  bool Text(const uint8_t* at, const uint8_t* end) {
    Continue();
    afterTextLF_ = false;
    if (!Count(static_cast<uint16_t>(end - at))) return false;
    matcher_.Add(at, end);
    return true;
  }

  // One byte, any byte: text, a line end, the end of the text, or a byte
  // that is dropped. The small way takes every byte here, the fast way those
  // not above Ctrl+Z.
  bool Byte(uint8_t byte) {
    if (byte == kCtrlZ) {
      Finish();
      return false;
    }
    if (afterEndingCR_ && byte == kLineFeed) {
      afterEndingCR_ = false;
      return true;
    }
    Continue();
    if (byte == kCarriageReturn && !afterTextLF_) {
      EndLine();
      afterEndingCR_ = true;
      return true;
    }
    afterTextLF_ = byte == kLineFeed;
    if (byte == 0) return true;
    return CountedText(byte);
  }

  bool CountedText(uint8_t byte) {
    if (!Count(1)) return false;
    matcher_.AddByte(byte);
    return true;
  }

  void EndLine() {
    inLine_ = false;
    afterTextLF_ = false;
    if (matcher_.Matches()) lineFound_ = true;
  }

  LineMatcher matcher_;
  uint16_t lineLength_ = 0;
  bool inLine_ = false;
  bool afterEndingCR_ = false;
  bool afterTextLF_ = false;
  bool lineFound_ = false;
  bool lineTooLong_ = false;
};

using ResultScanner = BasicResultScanner<std::conditional_t<sys::kFastScan, FastScan, SmallScan>>;

}  // namespace korvanus
