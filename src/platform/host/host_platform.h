// The Linux host as an MS-DOS machine.
#pragma once

namespace host {

// Drives, the terminal and the signals; before anything else.
void SetUpHost();

}  // namespace host
