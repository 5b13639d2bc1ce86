// Runs a program as on a kernel before Linux 5.3, or under a container's
// seccomp profile that refuses clone3: it answers ENOSYS, in the program
// and its children, which fall back to fork and clone.
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>

#include "without_call.h"

static bool Clone3Answers() {
  struct clone_args args = {};
  args.exit_signal = SIGCHLD;
  long child = syscall(SYS_clone3, &args, sizeof args);
  if (child == 0) _exit(0);
  return child > 0 || errno != ENOSYS;
}

int main(int argc, char** argv) {
  return RunWithout("no_clone3", SYS_clone3, Clone3Answers, argc, argv);
}
