// The program's own open files: every end of a run closes them all.
#pragma once

#include "platform.h"

namespace korvanus {

sys::Status OpenFile(const char* name, sys::Access access, sys::Handle* handle);
sys::Status CreateNewFile(const char* name, sys::Handle* handle);
sys::Status CloseFile(sys::Handle handle);

// Closes every open file; a refused close ends the run as a failure of the
// call at place.
void CloseEveryFile(sys::Place place);
// The same while a failure is already being reported.
void CloseEveryFileQuietly();

bool AnyFileOpen();

}  // namespace korvanus
