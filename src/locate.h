// Locating QBASIC.EXE: C:\DOS\ first, then wherever the user says.
#pragma once

#include <string_view>

#include "reply.h"
#include "text.h"

namespace korvanus {

constexpr uint16_t kMaxPrefixLength = kMaxReplyLength + 1;
constexpr std::string_view kTargetFile = "QBASIC.EXE";
constexpr std::string_view kBackupFile = "QBASIC.BAK";

using Prefix = TextBuffer<kMaxPrefixLength>;
using FileName = TextBuffer<kMaxPrefixLength + 12>;

// The drive and directory of QBASIC.EXE; always ends in a backslash.
extern Prefix DirPrefix;

void LocateTarget();
bool ProbeTarget();
Prefix NormalizePrefix(std::string_view reply);

// DirPrefix followed directly by name.
FileName InDirPrefix(std::string_view name);

}  // namespace korvanus
