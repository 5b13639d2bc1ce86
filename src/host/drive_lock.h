// One run per drive at a time: two runs on the same files would each take
// the other's empty QBASIC.BAK for absent and read each other's result file.
#pragma once

#include <string>

namespace host {

enum class LockResult {
  kLocked,   // every folder, or every one that has locks at all (said on stderr)
  kBusy,     // another run kept one for longer than the wait
  kRefused,  // one cannot be locked: no run may go on unguarded
  kNoLocks,
};

// Takes an exclusive lock on every drive's folder, held until the process
// ends. Waits at most waitSeconds for another run to let go; else gives the
// folder (escaped for printing) and, when refused, why. Afterwards the
// folder of every file the run opens for writing is locked the same way
// before the open, and held as long.
LockResult LockDriveFolders(unsigned waitSeconds, std::string* folder, std::string* why);

}  // namespace host
