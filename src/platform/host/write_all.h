// The one write loop of the host: a write(2) may take fewer bytes than it
// is given, or be interrupted.
#pragma once

#include <cstddef>

namespace host {

// Writes bytes to fd until all are written or the system refuses; gives the
// count written (when short, errno says why: ENOSPC for a write that took
// nothing).
size_t WriteAll(int fd, const void* bytes, size_t size);

}  // namespace host
