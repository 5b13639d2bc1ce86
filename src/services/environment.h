// The environment's strings ("NAME=value"), looked up by name.
#pragma once

#include <string_view>

#include "platform.h"

namespace korvanus {

// The value of the string that begins with setting ("COMSPEC="), or
// nullptr when there is none. A shorter string's zero byte is the first
// difference, so no string is read past its end.
inline const char* EnvironmentValue(std::string_view setting) {
  for (uint16_t i = 0;; ++i) {
    const char* entry = sys::EnvironmentString(i);
    if (entry == nullptr) return nullptr;
    std::string_view::size_type matched = 0;
    while (matched < setting.size() && entry[matched] == setting[matched]) ++matched;
    if (matched == setting.size()) return entry + matched;
  }
}

}  // namespace korvanus
