// Fixed-capacity texts: the program has no heap.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvanus {

template <uint16_t Capacity>
class TextBuffer {
 public:
  constexpr TextBuffer() : chars_{}, size_(0) {}

  // Appends all of text, or nothing when it would not fit.
  bool Append(std::string_view text) {
    if (text.size() > static_cast<uint16_t>(Capacity - size_)) return false;
    for (char c : text) chars_[size_++] = c;
    chars_[size_] = '\0';
    return true;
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

// Removes the blanks (character 32 only) at both ends.
constexpr std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace korvanus
