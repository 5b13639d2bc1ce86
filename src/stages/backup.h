// The backup of QBASIC.EXE, made by the interpreter's COPY.
#pragma once

namespace korvanus {

void BackupTarget();

}  // namespace korvanus
