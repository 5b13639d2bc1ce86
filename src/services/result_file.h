// The result file: the interpreter's output for VER and COPY is redirected
// into it, and it is scanned for one line.
#pragma once

#include <string_view>

#include "services/text.h"

namespace korvanus {

// In the current directory. The name is kept once, as the end of the VER
// command, and every other use points into it.
inline constexpr auto kVersionCommand = Join<17>("VER >", "_RE$ULT_.$$$");
constexpr std::string_view ResultFile = kVersionCommand.View().substr(5);
constexpr const char* kResultFileName = ResultFile.data();  // ended by its zero byte

// RunCommand for a command whose output goes into the result file: an
// earlier result file is removed first.
[[gnu::noinline]] void RunCapturedCommand(Text command);

// Whether a line of the result file, with the blanks at both ends removed,
// equals expected.
[[gnu::noinline]] bool ResultHasLine(Text expected);

// Has the interpreter's DEL remove the result file.
void DeleteResultFile();

}  // namespace korvanus
