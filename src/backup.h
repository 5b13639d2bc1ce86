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

// Moves the position of a byte file; a refusal ends the run as a failure of
// the call at place. Returns the new position.
int32_t SeekOrFail(sys::Handle handle, sys::SeekFrom from, int32_t offset,
                   sys::Place place);

}  // namespace korvanus
