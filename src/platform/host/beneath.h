// Names that never lead out of their folder: a drive's folder may come from
// an archive and hold links to anywhere. A link that stays inside is
// followed; any step outside fails the request with EXDEV.
#pragma once

#include <sys/types.h>

#include "dos_names.h"

namespace host {

// Closes its descriptor on every way out, keeping errno.
struct Descriptor {
  int fd;
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
};

// open(2) of name.beneath inside name.root: a descriptor, or -1 and errno
// (EXDEV for a way that leads outside).
int OpenBeneath(const HostName& name, int flags, mode_t mode = 0);

// The file that looked (an O_PATH descriptor of name) refers to, opened
// with flags through that descriptor, so that nothing swapped in under the
// name meanwhile (a FIFO, a device) is opened; by name where /proc is
// missing. Never blocks, never takes a terminal.
int ReopenLooked(int looked, const HostName& name, int flags);

// The folder that holds name's last part, open for reading (to be synced),
// or -1 and errno.
int OpenParentBeneath(const HostName& name);

// unlink(2) of name's last part: 0, or -1 and errno. A link is removed
// only when it leads to a place inside root, or nowhere.
int UnlinkBeneath(const HostName& name);

}  // namespace host
