// The directory prompt's reply: the line editor and the reading of the line.
#pragma once

#include <string_view>

#include "platform_tuning.h"

namespace korvanus {

struct ParsedReply {
  bool wellFormed;
  std::string_view reply;  // points into the line
};

// Takes the reply from a typed line: the quoted or the plain form.
ParsedReply ParseReply(std::string_view line);

// Shows the prompt and reads lines until one is well formed; the reply points
// into a buffer that the next call reuses.
[[gnu::noinline]] std::string_view ReadReply(std::string_view prompt);

}  // namespace korvanus
