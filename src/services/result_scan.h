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

// Sixteen bytes at a time, for the fast way: the compiler's vectors, which
// are SSE2 registers on x86-64 (and plain bytes elsewhere). Templates, so
// that a platform without vector registers compiles none of them.
typedef uint8_t ByteVector __attribute__((vector_size(16)));

template <typename Vector = ByteVector>
inline Vector LoadVector(const uint8_t* at) {
  Vector vector;
  __builtin_memcpy(&vector, at, 16);
  return vector;
}

template <typename Vector = ByteVector>
inline Vector Splat(uint8_t byte) { return Vector{} + byte; }

// Bit i set where byte i of a comparison's result is true (FFh), a byte at
// a time.
template <typename Vector>
inline uint32_t TrueBytesByBytes(Vector flags) {
  uint32_t mask = 0;
  for (int i = 0; i < 16; ++i) mask |= static_cast<uint32_t>(flags[i] >> 7) << i;
  return mask;
}

// The same in one instruction where there is one.
template <typename Flags>
inline uint32_t TrueBytes(Flags flags) {
#if defined(__SSE2__)
  typedef char CharVector __attribute__((vector_size(16)));
  return static_cast<uint16_t>(__builtin_ia32_pmovmskb128((CharVector)flags));
#else
  return TrueBytesByBytes((ByteVector)flags);
#endif
}

// SkipTextByWords, sixteen bytes at a time first.
template <typename Vector = ByteVector>
inline const uint8_t* SkipTextByVectors(const uint8_t* at, const uint8_t* end) {
  const Vector limit = Splat<Vector>(kCtrlZ);
  while (end - at >= 16) {
    uint32_t stops = TrueBytes(LoadVector<Vector>(at) <= limit);
    if (stops != 0) return at + __builtin_ctz(stops);
    at += 16;
  }
  return SkipTextByWords(at, end);
}

// The two ways a platform may scan: small, or fast. Both give the same
// answers; the small one takes a byte at a time, the fast one passes over
// text by vectors and over whole runs of lines 64 bytes at a time.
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
  std::string_view Expected() const { return expected_; }
  // No line can match: the text begins or ends with a blank.
  bool Impossible() const { return impossible_; }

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
    Pass pass(matcher_);
    // Where the pass over regular lines is worth trying next: not before
    // the exact way is past what stopped it, so that no byte is looked at
    // by it more than twice.
    const uint8_t* retry = pass.kind == Pass::kNone ? end : bytes;
    for (const uint8_t* at = bytes; at != end;) {
      if (!inLine_ && !afterEndingCR_ && at >= retry) {  // at the start of a line
        at = pass.kind == Pass::kCandidates
                 ? PassOverRegularLines<Pass::kCandidates>(pass, at, end, &retry)
                 : PassOverRegularLines<Pass::kCannotMatch>(pass, at, end, &retry);
        if (at == end) break;
      }
      if (*at > kCtrlZ) {
        const uint8_t* stop = SkipTextByVectors(at, end);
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

  // What the pass over regular lines needs of the expected text.
  struct Pass {
    enum Kind : uint8_t {
      kNone,         // the empty text: the exact way throughout
      kCannotMatch,  // no regular line can match (the text has a blank at
                     // an end, or a byte a regular line cannot hold)
      kCandidates,   // lines where the text's first, last and rare bytes stand
    };
    explicit Pass(const LineMatcher& matcher) : text(matcher.Expected()) {
      kind = text.empty() ? kNone : matcher.Impossible() ? kCannotMatch : kCandidates;
      for (char c : text) {
        uint8_t byte = static_cast<uint8_t>(c);
        if (byte == 0 || byte == kLineFeed || byte == kCarriageReturn || byte == kCtrlZ) {
          kind = kind == kNone ? kNone : kCannotMatch;
        }
      }
      if (kind != kCandidates) return;
      first = Splat(static_cast<uint8_t>(text.front()));
      last = Splat(static_cast<uint8_t>(text.back()));
      // The rarest inner byte, as a third one to look at: lines that agree
      // with the text for long but not to its end seldom agree there.
      rareAt = text.size() - 1;
      for (size_t i = 1; i + 1 < text.size(); ++i) {
        if (Commonness(text[i]) < Commonness(text[rareAt])) rareAt = i;
      }
      rare = Splat(static_cast<uint8_t>(text[rareAt]));
      size_t headSize = text.size() < 16 ? text.size() : 16;
      for (size_t i = 0; i < headSize; ++i) head[i] = static_cast<uint8_t>(text[i]);
      headBytes = headSize == 16 ? 0xFFFF : (1u << headSize) - 1;
    }
    std::string_view text;
    Kind kind;
    ByteVector first{}, last{}, rare{}, head{};
    size_t rareAt = 0;
    uint32_t headBytes = 0;  // the bytes of head that hold text

    // How often a byte comes up in the output of commands, roughly.
    static uint8_t Commonness(char c) {
      uint8_t byte = static_cast<uint8_t>(c);
      if (byte == ' ') return 6;
      if (byte >= 'a' && byte <= 'z') return 5;
      if ((byte >= 'A' && byte <= 'Z') || byte == '0' || byte == '1') return 4;
      if (byte == '.' || byte == ',' || byte == '-' || byte == ':') return 3;
      if (byte >= '2' && byte <= '9') return 2;
      return 1;
    }
  };

  // From the start of a line, 64 bytes at a time: passes over regular
  // lines, those ended by a CR (and an LF) that hold no zero byte, no
  // Ctrl+Z, no LF of their own and are not near the longest, whose every CR
  // ends a line. Such a line matches exactly when the expected text stands
  // in it with only blanks before it and only blanks from it to the CR, so
  // it is looked at only where the text's first, last and rarest bytes
  // stand at their distances. Returns the start of the line where the exact
  // way goes on, which reads every line that this pass did not see to its
  // end; *retry, where this pass is worth trying again.
  template <typename Pass::Kind kind>
  const uint8_t* PassOverRegularLines(const Pass& pass, const uint8_t* at, const uint8_t* end,
                                      const uint8_t** retry) {
    const size_t lastAt = pass.text.size() - 1;
    const ByteVector cr = Splat(kCarriageReturn), lf = Splat(kLineFeed), ctrlZ = Splat(kCtrlZ);
    const ByteVector zero{};
    const uint8_t* line = at;  // the start of the line the chunk begins in
    uint64_t crBefore = 0;     // 1 when the byte before the chunk is a CR
    const uint8_t* chunk = at;
    for (; static_cast<size_t>(end - chunk) >= 64 + lastAt; chunk += 64) {
      uint64_t crs = 0, lfs = 0, candidates = 0;
      ByteVector odd = Splat(0xFF);  // the least of min(byte, byte ^ 26): 0 for 0 or 26
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        ByteVector bytes = LoadVector(chunk + 16 * i);
        crs |= static_cast<uint64_t>(TrueBytes(bytes == cr)) << (16 * i);
        lfs |= static_cast<uint64_t>(TrueBytes(bytes == lf)) << (16 * i);
        ByteVector flipped = bytes ^ ctrlZ;
        odd = odd < bytes ? odd : bytes;
        odd = odd < flipped ? odd : flipped;
        if (kind == Pass::kCandidates) {
          auto all = (bytes == pass.first) & (LoadVector(chunk + 16 * i + lastAt) == pass.last) &
                     (LoadVector(chunk + 16 * i + pass.rareAt) == pass.rare);
          candidates |= static_cast<uint64_t>(TrueBytes(all)) << (16 * i);
        }
      }
      // A zero byte, a Ctrl+Z, an LF of a line's own, or a line near the
      // longest: the exact way decides.
      uint64_t firstEnd = crs != 0 ? static_cast<uint64_t>(__builtin_ctzll(crs)) : 64;
      if (TrueBytes(odd == zero) != 0 || (lfs & ~((crs << 1) | crBefore)) != 0 ||
          static_cast<size_t>(chunk + firstEnd - line) > kMaxLineLength) {
        *retry = chunk + 64;
        return line;
      }
      while (candidates != 0) {
        const uint8_t* text = chunk + __builtin_ctzll(candidates);
        candidates &= candidates - 1;
        if (IsTheLine(pass, text, at, end)) lineFound_ = true;
      }
      if (crs != 0) {
        const uint8_t* lastCr = chunk + 63 - __builtin_clzll(crs);
        // Its LF, when it is there to see, belongs to the line end.
        if (lastCr + 1 != end) line = lastCr + 1 + (lastCr[1] == kLineFeed);
      }
      crBefore = crs >> 63;
    }
    *retry = end;
    return line;
  }

  // Whether the regular line from start on that holds text, where the
  // expected text's first, last and rare bytes stand, is that text between
  // blanks. Bytes past the chunks looked at may hold anything: a line that
  // goes on into them is read again the exact way, and a match stands.
  static bool IsTheLine(const Pass& pass, const uint8_t* text, const uint8_t* start,
                        const uint8_t* end) {
    size_t size = pass.text.size();
    if (end - text >= 16) {
      if ((~TrueBytes(LoadVector(text) == pass.head) & pass.headBytes) != 0) return false;
      if (size > 16 && __builtin_memcmp(text + 16, pass.text.data() + 16, size - 16) != 0) {
        return false;
      }
    } else if (__builtin_memcmp(text, pass.text.data(), size) != 0) {
      return false;
    }
    const uint8_t* before = text;
    while (before != start && before[-1] == ' ') --before;
    if (before != start && before[-1] != kCarriageReturn && before[-1] != kLineFeed) return false;
    const uint8_t* after = text + size;
    while (after != end && *after == ' ') ++after;
    return after != end && *after == kCarriageReturn;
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
