// korvcmd's program on the host. korvanus links it in as well, with a host
// platform of its own that korvanus never touches, and runs it in a child
// when COMSPEC is this very korvcmd: the child starts from the state a new
// process of korvcmd has.
#pragma once

namespace korvcmd {

// Leaves by _exit, as a child of korvanus must: no exit handler or buffer
// of korvanus's is run there.
[[noreturn]] void HostMain(int argc, char** argv);

}  // namespace korvcmd
