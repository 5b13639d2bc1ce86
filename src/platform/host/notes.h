// What the host says on standard error about requests that failed, once
// the terminal is given back: the DOS texts alone never tell which host
// file was meant or why the system refused it.
#pragma once

#include <string>

namespace host {

// The program the notes are said by ("korvanus", "korvcmd").
void SpeakAs(const char* program);

// The last failed request, kept while no other request is done; a done
// request forgets it. Said only when the run ends on a failure report.
void NoteFailure(const std::string& path, const std::string& reason);
void ForgetFailure();

// Said at the end whatever else happens; the second kind in place of the
// last failure, which it explains better.
void NoteLasting(const std::string& text);
void NoteInsteadOfFailure(const std::string& text);

// Every failure is kept, as lasting (the interpreter: every refusal counts).
void KeepEveryFailure();

// Writes the notes to standard error.
void SayNotes(bool failureReported);

}  // namespace host
