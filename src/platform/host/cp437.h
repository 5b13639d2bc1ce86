// Code page 437 and Unicode, for showing DOS text on a UTF-8 terminal.
#pragma once

#include <cstdint>
#include <string>

namespace host {

void AppendAsUtf8(std::string& out, uint8_t byte);

// The character of UTF-8 text at *at, moving *at past it; -1, having moved
// past the first byte only, when the bytes there are not UTF-8.
int32_t NextCodePoint(const std::string& text, size_t* at);

// The code page 437 byte of a Unicode character; -1 when it has none.
int FromUnicode(uint32_t codePoint);

// A DOS name in code page 437 as a host (UTF-8) name.
std::string NameToUtf8(const std::string& name);
// A host (UTF-8) name in code page 437; false when it is not UTF-8 or has a
// character the code page lacks.
bool NameFromUtf8(const std::string& name, std::string* cp437);
// The capital of a letter that has one in code page 437; other bytes as
// they are.
uint8_t CapitalOf(uint8_t byte);

}  // namespace host
