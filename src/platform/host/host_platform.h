// The Linux host as an MS-DOS machine.
#pragma once

#include <string>

namespace host {

struct HostName;

// The terminal and the signals; before anything else. resultFile, the DOS
// name of the run's result file, is removed at every end of the run.
void SetUpHost(const char* resultFile);

// Asked before a file is opened (writing: for writing); false refuses the
// open as a sharing conflict, for the reason given.
using WriteGuard = bool (*)(const HostName& name, bool writing, std::string* why);
void GuardWrites(WriteGuard guard);

// The interpreter this program has linked in, the file at path now if it
// carries the note of this build (token, kTokenSize bytes, in
// linked_note.h): a command whose interpreter is that very file (its
// device and inode) runs main in a child, started in the state an exec of
// the file would give it, without loading the image again. main never
// returns. Any other file is exec'd, and every one where path holds no
// file now, or one without the note.
void LinkInterpreter(const std::string& path, void (*main)(int argc, char** argv),
                     const unsigned char* token);

// The stand-in interpreter: every refused request is said on standard error
// when it ends (korvanus, which runs it, says it after the run).
void SayRefusalsAsTheInterpreter();

// Says what SayRefusalsAsTheInterpreter kept.
void SayInterpreterNotes();

}  // namespace host
