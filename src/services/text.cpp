/*
 * Appends whole texts or nothing; the closing zero byte needs one char beyond capacity.
 */
#include "services/text.h"

namespace korvanus {

bool AppendText(char* chars, uint16_t* size, uint16_t capacity, Text text) {
  if (text.size > static_cast<uint16_t>(capacity - *size)) return false;
  for (uint16_t i = 0; i < text.size; ++i) chars[(*size)++] = text.data[i];
  chars[*size] = '\0';
  return true;
}

}  // namespace korvanus
