// Locating QBASIC.EXE: C:\DOS\ first, then wherever the user says.
#pragma once

#include <string_view>

#include "dir_prefix.h"
#include "reply.h"

namespace korvanus {

static_assert(kMaxPrefixLength == kMaxReplyLength + 1);

void LocateTarget();
bool ProbeTarget();
Prefix NormalizePrefix(std::string_view reply);

}  // namespace korvanus
