// Where QBASIC.EXE and QBASIC.BAK are sought: set by locating, read by the
// backup and the patch.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform_tuning.h"
#include "services/target.h"
#include "services/text.h"

namespace korvanus {

constexpr uint16_t kMaxPrefixLength = sys::kMaxReplyLength + 1;  // a reply and its backslash

using Prefix = TextBuffer<kMaxPrefixLength>;
using FileName = TextBuffer<kMaxPrefixLength + 12>;

// The drive and directory of QBASIC.EXE; always ends in a backslash.
extern Prefix DirPrefix;

// DirPrefix followed directly by name, as a zero-ended text that the next
// call replaces.
const char* InDirPrefix(Text name);

}  // namespace korvanus
