/*
 * The room is compared before any write, so a refused text changes nothing.
 */
#include "text.h"

namespace korvanus {

bool AppendText(char* chars, uint16_t* size, uint16_t capacity, std::string_view text) {
  if (text.size() > static_cast<uint16_t>(capacity - *size)) return false;
  for (char c : text) chars[(*size)++] = c;
  chars[*size] = '\0';
  return true;
}

}  // namespace korvanus
