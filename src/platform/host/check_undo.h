// korvanus --check and --undo: what QBASIC.EXE and QBASIC.BAK are, asked
// without running anything, and the patch taken back only when the backup
// is the original of the patched file.
#pragma once

namespace host {

// Exit statuses, as cmp and grep answer a question.
constexpr int kAlreadyPatched = 0;
constexpr int kUnpatched = 1;
constexpr int kUnexpected = 3;

// Looks in C:\DOS\ of the drive, else in the drive's folder itself.
// Changes nothing, creates nothing, runs nothing.
int Check();

// 0 when QBASIC.EXE is restored, 1 when refused (the reason on standard
// error); nothing is touched but by a complete, synced restore.
constexpr int kRestored = 0;
constexpr int kRefused = 1;
int Undo();

}  // namespace host
