// Byte-addressed file access, shared by the backup stage and the patch stage.
// Every refusal ends the run as an untrapped failure of the caller.
#pragma once

#include <cstdint>
#include <span>

#include "platform.h"
#include "services/failures.h"

namespace korvanus {

// Opens name for reading and writing (else writing, else reading), creating
// it empty when missing; positioned at 0.
[[gnu::noinline]] sys::Handle OpenByteFile(const char* name);
[[gnu::noinline]] int32_t FileLength(sys::Handle handle);

// Short reads are filled with zero bytes.
[[gnu::noinline]] void ReadBytesAt(sys::Handle handle, int32_t offset,
                                   std::span<uint8_t> bytes);
// Straight to the file system, committed before it returns.
[[gnu::noinline]] void WriteBytesAt(sys::Handle handle, int32_t offset,
                                    std::span<const uint8_t> bytes);

// Moves the position; a refusal ends the run as a failure of the call at
// place. Returns the new position.
int32_t SeekOrFail(sys::Handle handle, sys::SeekFrom from, int32_t offset,
                   Place place);

// Commits what is written to name; a missing file or a refusal ends the run
// as a failure of the call at place.
void CommitFile(const char* name, Place place);

// Creates name empty unless it has appeared meanwhile.
void CreateEmpty(const char* name, Place place);

bool IsDenied(sys::Status status);

}  // namespace korvanus
