// Fixed-capacity texts: the program has no heap.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

namespace korvanus {

// A text passed to an operation: a pointer and a 16-bit length, which the
// 16-bit build handles in fewer instructions than a string_view's 32-bit
// one. No text of the program is longer.
struct Text {
  const char* data;
  uint16_t size;
  constexpr Text() : data(nullptr), size(0) {}
  constexpr Text(std::string_view text)  // NOLINT: every string_view is one
      : data(text.data()), size(static_cast<uint16_t>(text.size())) {}
  // Anything that is a string_view, such as the tests' strings.
  template <typename T>
    requires(std::is_convertible_v<const T&, std::string_view> &&
             !std::is_same_v<T, std::string_view>)
  constexpr Text(const T& text) : Text(std::string_view(text)) {}  // NOLINT
  template <uint16_t N>
  constexpr Text(const char (&chars)[N]) : data(chars), size(N - 1) {}  // NOLINT: a literal
  constexpr Text(const char* chars, uint16_t length) : data(chars), size(length) {}
  constexpr std::string_view View() const { return {data, size}; }
  constexpr bool empty() const { return size == 0; }
};

// Appends all of text to the chars (size of them used), or nothing when
// more than capacity would be used.
bool AppendText(char* chars, uint16_t* size, uint16_t capacity, Text text);

constexpr bool StartsWith(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::string_view::size_type i = 0; i < prefix.size(); ++i) {
    if (text[i] != prefix[i]) return false;
  }
  return true;
}

template <uint16_t Capacity>
class TextBuffer {
 public:
  constexpr TextBuffer() : chars_{}, size_(0) {}

  // Appends all of text, or nothing when it would not fit.
  bool Append(Text text) {
    return AppendText(chars_, &size_, Capacity, text);
  }
  void Clear() {
    size_ = 0;
    chars_[0] = '\0';
  }
  std::string_view View() const { return {chars_, size_}; }
  const char* CString() const { return chars_; }
  uint16_t Size() const { return size_; }

 private:
  char chars_[Capacity + 1];
  uint16_t size_;
};

// A text joined from constant pieces when the program is compiled, ended by
// a zero byte: no code builds it at run time.
template <uint16_t Size>
struct JoinedText {
  char chars[Size + 1];
  constexpr std::string_view View() const { return {chars, Size}; }
  constexpr const char* CString() const { return chars; }
};

void JoinedSizeIsWrong();

template <uint16_t Size, typename... Pieces>
constexpr JoinedText<Size> Join(const Pieces&... pieces) {
  JoinedText<Size> text{};
  uint16_t at = 0;
  for (std::string_view piece : {std::string_view(pieces)...}) {
    for (char c : piece) text.chars[at++] = c;
  }
  text.chars[at] = '\0';
  if (at != Size) JoinedSizeIsWrong();  // not constexpr: a wrong Size fails the compile
  return text;
}

// Removes the blanks (character 32 only) at both ends.
constexpr std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace korvanus
