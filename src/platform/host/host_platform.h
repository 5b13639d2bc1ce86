// The Linux host as an MS-DOS machine.
#pragma once

namespace host {

// The terminal and the signals; before anything else. resultFile, the DOS
// name of the run's result file, is removed at every end of the run.
void SetUpHost(const char* resultFile);

}  // namespace host
