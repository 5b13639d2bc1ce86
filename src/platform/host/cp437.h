// Code page 437 and Unicode, for showing DOS text on a UTF-8 terminal.
#pragma once

#include <cstdint>
#include <string>

namespace host {

void AppendAsUtf8(std::string& out, uint8_t byte);

// The code page 437 byte of a Unicode character; -1 when it has none.
int FromUnicode(uint32_t codePoint);

}  // namespace host
