// Runs a program as on a kernel before Linux 5.6, or under a container's
// seccomp profile: openat2 answers ENOSYS, in the program and its children.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

#include "without_call.h"

static bool OpenAt2Answers() {
  struct open_how how = {};
  how.flags = O_RDONLY;
  return syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how) >= 0 || errno != ENOSYS;
}

int main(int argc, char** argv) {
  return RunWithout("no_openat2", SYS_openat2, OpenAt2Answers, argc, argv);
}
