/*
 * Repeats write(2) from where the last call stopped; errno is set by hand when a write takes
 * nothing, as the system reports none.
 */
#include "write_all.h"

#include <unistd.h>

#include <cerrno>

namespace host {

size_t WriteAll(int fd, const void* bytes, size_t size) {
  const char* at = static_cast<const char*>(bytes);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, at + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      break;
    }
    done += n;
  }
  return done;
}

}  // namespace host
