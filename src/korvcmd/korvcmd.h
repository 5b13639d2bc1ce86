// korvcmd: a small stand-in for the MS-DOS command interpreter, enough for
// KORVANUS: "/C" with VER, COPY and DEL, and a trailing ">FILE".
#pragma once

#include <string_view>

namespace korvcmd {

// Runs the one command of a tail text such as "/C VER >OUT.TXT". version is
// what VER reports, such as "6.00".
void RunTail(std::string_view tail, std::string_view version);

}  // namespace korvcmd
