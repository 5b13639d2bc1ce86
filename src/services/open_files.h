// The program's own open files: every end of a run closes them all.
#pragma once

#include "platform.h"

namespace korvanus {

sys::Opened OpenFile(const char* name, sys::Access access);
sys::Opened CreateNewFile(const char* name);
sys::Status CloseFile(sys::Handle handle);

// Closes every open file; stops at the first refused close and gives its
// status (the ends of a run close the rest).
sys::Status CloseEveryFile();
// The same while a failure is already being reported.
void CloseEveryFileQuietly();

// A plain "file not found", no device failing on the way.
bool IsMissingFile(sys::Status status);

}  // namespace korvanus
