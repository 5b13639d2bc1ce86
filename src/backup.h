// The backup of QBASIC.EXE, and the byte-file operations the patch shares.
#pragma once

#include <cstdint>

#include "platform.h"

namespace korvanus {

void BackupTarget();

// Opens name for reading and writing (else writing, else reading), creating
// it empty when missing; positioned at 0.
[[gnu::noinline]] sys::Handle OpenByteFile(const char* name);
[[gnu::noinline]] int32_t FileLength(sys::Handle handle);

}  // namespace korvanus
