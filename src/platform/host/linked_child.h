// The child that runs the linked interpreter on this process's memory,
// rather than on a copy of it: nothing is copied for it, and this process
// waits until it ends. It is given the interpreter's data as a new process
// of the interpreter starts with them, and a heap and a stack of its own,
// so that nothing it leaves, even where it is killed, is this process's.
// Linked once into each program, whichever copy of the host platform calls
// it.
#pragma once

#include <linux/sched.h>

namespace linked {

// Keeps the interpreter's data as they are now, before any child has run:
// false where the program was linked without their ranges, or no heap or
// stack can be reserved for the children (every interpreter is then
// exec'd).
bool KeepStartState();

// The child's first step: the interpreter's data as kept, and its own heap.
void EnterChild();

// clone3 as args asks, with CLONE_VM added and no exit signal: the child
// runs child(data) on a stack of its own and ends by _exit or exec, while
// this process waits for it, touching nothing else meanwhile, with the
// signal mask it has (one that lets the stop signals through leaves job
// control to them). The child's pid once it has been reaped, how it ended
// in *ended, or -errno (-ENOSYS where this processor has no such call
// here, or no stack was reserved).
long CloneOnThisMemory(struct clone_args* args, void (*child)(void* data), void* data,
                       int* ended);

}  // namespace linked
