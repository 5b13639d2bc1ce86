// Runs a program as on a kernel before Linux 5.9, or under a container's
// seccomp profile that refuses close_range: it answers ENOSYS, in the
// program and its children, which then have their descriptors closed by
// an exec.
#include <sys/syscall.h>

#include "without_call.h"

static bool CloseRangeAnswers() {
  // No descriptor has this number: an answering kernel closes nothing.
  return syscall(SYS_close_range, 1u << 30, 1u << 30, 0) == 0 || errno != ENOSYS;
}

int main(int argc, char** argv) {
  return RunWithout("no_close_range", SYS_close_range, CloseRangeAnswers, argc, argv);
}
