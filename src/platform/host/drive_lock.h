// One run per drive at a time: two runs on the same files would each take
// the other's empty QBASIC.BAK for absent and read each other's result file.
#pragma once

#include <string>

namespace host {

// Takes an exclusive lock on every drive's folder, held until the process
// ends. Waits at most waitSeconds for another run to let go; false, with the
// folder it could not have, when that time is over.
bool LockDriveFolders(unsigned waitSeconds, std::string* busy);

}  // namespace host
