// Locating QBASIC.EXE: C:\DOS\ first, then wherever the user says.
#pragma once

#include <string_view>

#include "services/dir_prefix.h"
#include "services/reply.h"

namespace korvanus {

void LocateTarget();
bool ProbeTarget();
// The reply as the next DirPrefix, which it sets.
const Prefix& NormalizePrefix(std::string_view reply);

}  // namespace korvanus
