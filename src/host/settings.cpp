/*
 * Turns environment variables into values the host program can use, and finds the korvcmd beside
 * its own executable. ReadSettings stops at the first malformed variable, drives before lock wait,
 * and leaves the printing to its caller. DefaultInterpreter is a separate call that may also
 * change the environment.
 */
#include "host/settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "dos_names.h"

namespace host {
namespace {

constexpr unsigned kDefaultLockWait = 60;
constexpr unsigned long kLongestLockWait = 86400;

// KORVANUS_LOCK_WAIT: whole seconds, 0 for no wait at all.
bool LockWait(unsigned* seconds) {
  const char* setting = std::getenv("KORVANUS_LOCK_WAIT");
  *seconds = kDefaultLockWait;
  if (setting == nullptr || *setting == '\0') return true;
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(setting, &end, 10);
  // strtoul by itself accepts leading blanks and a sign, so the first character must be a digit;
  // "60s" then fails on *end and "86401" on the limit.
  if (*setting < '0' || *setting > '9' || *end != '\0' || errno != 0 ||
      value > kLongestLockWait) {
    return false;
  }
  *seconds = static_cast<unsigned>(value);
  return true;
}

// The folder this program lives in, where korvcmd is built and installed.
std::string OwnFolder() {
  std::string self(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    if (n <= 0) return ".";
    // readlink adds no terminator and cuts a long path silently, so a result that fills the buffer
    // counts as cut and is read again at twice the size.
    if (static_cast<size_t>(n) < self.size()) {
      self.resize(n);
      return self.substr(0, self.rfind('/'));
    }
    self.resize(self.size() * 2);
  }
}

}  // namespace

bool ReadSettings(Settings* settings, std::string* message) {
  std::string malformed;
  if (!SetUpDrives(&malformed)) {
    *message = "KORVANUS_DRIVES: malformed entry '" + malformed +
               "' (expected a letter other than C, '=' and a folder, entries separated by ';')";
    return false;
  }
  if (!LockWait(&settings->lockWait)) {
    *message = "KORVANUS_LOCK_WAIT: expected whole seconds from 0 to " +
               std::to_string(kLongestLockWait);
    return false;
  }
  return true;
}

std::string DefaultInterpreter() {
  std::string beside = OwnFolder() + "/korvcmd";
  const char* comspec = std::getenv("COMSPEC");
  if (comspec == nullptr || *comspec == '\0') setenv("COMSPEC", beside.c_str(), 1);
  return beside;
}

}  // namespace host
