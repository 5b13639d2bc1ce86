// The child that runs the linked interpreter on this process's memory, as a
// vfork child does, rather than on a copy of it: nothing is copied for it,
// and this process waits until it ends. It is given the interpreter's data
// as a new process of the interpreter starts with them, and a heap of its
// own, so that nothing it leaves, even where it is killed, is this
// process's. Linked once into each program, whichever copy of the host
// platform calls it.
#pragma once

#include <linux/sched.h>

namespace linked {

// Keeps the interpreter's data as they are now, before any child has run:
// false where the program was linked without their ranges, or no heap can
// be reserved for the children (every interpreter is then exec'd).
bool KeepStartState();

// The child's first step: the interpreter's data as kept, and its own heap.
void EnterChild();

// This process's step after the child: its own heap again.
void LeaveChild();

// clone3 as args asks, with CLONE_VM | CLONE_VFORK added: the child runs
// child(data) on the stack below this call and ends by _exit or exec, while
// this process waits. The child's pid, or -errno (-ENOSYS where this
// processor has no such call here).
long CloneOnThisMemory(struct clone_args* args, void (*child)(void* data), void* data);

}  // namespace linked
