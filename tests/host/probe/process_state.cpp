// Test builds only: korvcmd writes down what it was started with, before it
// does anything, to the file KORVCMD_PROBE names (appended, a block a
// start), so that a test can hold the interpreter korvanus runs in a child
// of its own against one it execs: the same arguments, environment,
// folder, descriptors, signals, terminal modes and standard streams.
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

extern char** environ;

namespace korvcmd {
namespace {

std::string ReadLink(const std::string& path) {
  char target[4096];
  ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n < 0 ? "?" : std::string(target, n);
}

std::string Slurp(const char* path) {
  std::string text;
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return text;
  char block[4096];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, file)) > 0) text.append(block, n);
  std::fclose(file);
  return text;
}

// The descriptors as open before the report's own.
std::string Descriptors() {
  std::vector<int> fds;
  DIR* list = opendir("/proc/self/fd");
  if (list == nullptr) return "fds: cannot be listed\n";
  while (struct dirent* entry = readdir(list)) {
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(list)) {
      fds.push_back(std::atoi(entry->d_name));
    }
  }
  closedir(list);
  std::sort(fds.begin(), fds.end());
  std::string text;
  for (int fd : fds) {
    text += "fd " + std::to_string(fd) + " " + ReadLink("/proc/self/fd/" + std::to_string(fd)) +
            " fd-flags " + std::to_string(fcntl(fd, F_GETFD)) + " status " +
            std::to_string(fcntl(fd, F_GETFL)) + "\n";
  }
  return text;
}

std::string Signals() {
  std::string status = Slurp("/proc/self/status");
  std::string text;
  for (const char* field :
       {"SigPnd:", "ShdPnd:", "SigBlk:", "SigIgn:", "SigCgt:", "Cpus_allowed_list:"}) {
    size_t at = status.find(field);
    if (at == std::string::npos) continue;
    text += status.substr(at, status.find('\n', at) + 1 - at);
  }
  return text;
}

std::string TerminalModes() {
  std::string text;
  for (int fd = 0; fd <= 2; ++fd) {
    struct termios modes;
    text += "terminal " + std::to_string(fd) + ": ";
    if (tcgetattr(fd, &modes) != 0) {
      text += "none\n";
      continue;
    }
    text += std::to_string(modes.c_iflag) + " " + std::to_string(modes.c_oflag) + " " +
            std::to_string(modes.c_cflag) + " " + std::to_string(modes.c_lflag) + " cc";
    for (cc_t c : modes.c_cc) text += " " + std::to_string(c);
    text += "\n";
  }
  return text;
}

}  // namespace

void ReportProcessState(int argc, char** argv) {
  const char* report = std::getenv("KORVCMD_PROBE");
  if (report == nullptr) return;
  std::string text = "start\n";
  for (int i = 0; i < argc; ++i) text += "arg " + std::string(argv[i]) + "\n";
  for (char** variable = environ; *variable != nullptr; ++variable) {
    text += "env " + std::string(*variable) + "\n";
  }
  char folder[4096];
  text += "cwd " + std::string(getcwd(folder, sizeof folder) ? folder : "?") + "\n";
  text += Descriptors() + Signals() + TerminalModes();
  mode_t mask = umask(0);
  umask(mask);
  text += "umask " + std::to_string(mask) + "\n";
  text += "buffered " + std::to_string(__fpending(stdout)) + " " +
          std::to_string(__fpending(stderr)) + " " + std::to_string(ferror(stdout)) + "\n";
  // Told apart by the test: which image the interpreter is.
  text += "exe " + ReadLink("/proc/self/exe") + "\n";
  text += "comm " + Slurp("/proc/self/comm");
  int fd = open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ssize_t written = write(fd, text.data(), text.size());
  (void)written;
  close(fd);
}

}  // namespace korvcmd
