// Fuzzes the reading of a typed line and the directory prefix made from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/reply.h"
#include "stages/locate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > sys::kMaxReplyLength) size = sys::kMaxReplyLength;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  korvanus::ParsedReply parsed = korvanus::ParseReply(line);
  if (parsed.reply.size() > line.size()) std::abort();
  if (!parsed.reply.empty() &&
      (parsed.reply.data() < line.data() ||
       parsed.reply.data() + parsed.reply.size() > line.data() + line.size())) {
    std::abort();
  }
  if (!parsed.wellFormed) return 0;
  korvanus::Prefix prefix = korvanus::NormalizePrefix(parsed.reply);
  std::string_view p = prefix.View();
  if (p.empty() || p.back() != '\\' || p.size() > korvanus::kMaxPrefixLength) std::abort();
  // The reply without its blanks, and a backslash unless it ends in one.
  std::string_view reply = parsed.reply;
  while (!reply.empty() && reply.front() == ' ') reply.remove_prefix(1);
  while (!reply.empty() && reply.back() == ' ') reply.remove_suffix(1);
  std::string_view kept = p;
  if (reply.empty() || reply.back() != '\\') kept.remove_suffix(1);
  if (kept != reply) std::abort();
  return 0;
}
