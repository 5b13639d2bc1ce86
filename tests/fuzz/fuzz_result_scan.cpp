// Fuzzes the scan of a result file against a plain model of its rules,
// which keeps every line whole in memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "services/result_scan.h"

namespace {

struct ModelResult {
  bool found = false;
  bool tooLong = false;
};

ModelResult Model(std::string_view bytes, std::string_view expected) {
  size_t end = bytes.find('\x1A');
  if (end != std::string_view::npos) bytes = bytes.substr(0, end);
  ModelResult result;
  size_t at = 0;
  while (at < bytes.size()) {
    std::string line;
    size_t length = 0;
    bool afterTextLF = false;
    while (at < bytes.size()) {
      char c = bytes[at++];
      if (c == '\r' && !afterTextLF) {
        if (at < bytes.size() && bytes[at] == '\n') ++at;
        break;
      }
      afterTextLF = c == '\n';
      if (c == '\0') continue;
      if (++length > korvanus::ResultScanner::kMaxLineLength) {
        result.tooLong = true;
        return result;
      }
      line += c;
    }
    size_t first = line.find_first_not_of(' ');
    std::string trimmed =
        first == std::string::npos ? "" : line.substr(first, line.find_last_not_of(' ') - first + 1);
    if (trimmed == expected) result.found = true;
  }
  return result;
}

// Each way of passing over text that a platform ships, against the model.
template <typename Scanner>
void Check(std::string_view bytes, std::string_view expected, size_t block,
           const ModelResult& model) {
  Scanner scanner(expected);
  for (size_t at = 0; at < bytes.size(); at += block) {
    size_t n = std::min(block, bytes.size() - at);
    if (!scanner.Feed(reinterpret_cast<const uint8_t*>(bytes.data() + at), n)) break;
  }
  if (!scanner.LineTooLong()) scanner.Finish();
  if (scanner.LineTooLong() != model.tooLong) std::abort();
  if (!model.tooLong && scanner.LineFound() != model.found) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the expected text and how the file is cut into
  // blocks (the largest choice: the whole file at once, so that the fast
  // way's runs of lines are long), the rest is the file.
  if (size == 0) return 0;
  static const std::string_view kExpected[] = {"1 file(s) copied", "MS-DOS Version 6.00", "A", " A", "",
                                               "A\nB", "A\rB", "AB"};
  std::string_view expected = kExpected[data[0] & 7];
  size_t block = (data[0] >> 3) == 31 ? size : 1 + (data[0] >> 3) * 7;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  ModelResult model = Model(bytes, expected);
  Check<korvanus::BasicResultScanner<korvanus::SmallScan>>(bytes, expected, block, model);
  Check<korvanus::BasicResultScanner<korvanus::FastScan>>(bytes, expected, block, model);
  return 0;
}
