// korvanus --check and --undo: what QBASIC.EXE and QBASIC.BAK are, asked
// without running anything, and the patch taken back only when the backup
// is the original of the patched file.
#pragma once

namespace host {

// Exit statuses, as cmp and grep answer a question.
constexpr int kAlreadyPatched = 0;
constexpr int kUnpatched = 1;
constexpr int kUnexpected = 3;

// Look in the DOS directory given, else (nullptr) in C:\DOS\ of the drive
// or in the drive's folder itself. --check says what a run would do, and
// changes nothing, creates nothing, runs nothing.
int Check(const char* directory);

// 0 when QBASIC.EXE is restored, 1 when refused (the reason on standard
// error); nothing is touched but by a complete, synced restore.
constexpr int kRestored = 0;
constexpr int kRefused = 1;
int Undo(const char* directory);

}  // namespace host
