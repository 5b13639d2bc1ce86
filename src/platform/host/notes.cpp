#include "notes.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dos_names.h"
#include "write_all.h"

namespace host {
namespace {

std::string speaker = "korvanus";
std::string lastFailure;
std::string instead;
std::string lasting;
bool keepEvery = false;

std::string Line(const std::string& text) { return speaker + ": " + Printable(text) + "\n"; }

bool HoldsLine(const std::string& lines, const std::string& line) {
  for (size_t at = lines.find(line); at != std::string::npos; at = lines.find(line, at + 1)) {
    if (at == 0 || lines[at - 1] == '\n') return true;
  }
  return false;
}

}  // namespace

void SpeakAs(const char* program) { speaker = program; }

void NoteFailure(const std::string& path, const std::string& reason) {
  std::string note = Line(path + ": " + reason);
  // The interpreter looks for files that need not be there (the target of
  // a COPY): a missing one says enough in the DOS text.
  if (keepEvery && reason == std::strerror(ENOENT)) return;
  if (keepEvery) {
    lasting += note;
  } else {
    lastFailure = note;
  }
}

void ForgetFailure() { lastFailure.clear(); }

void NoteLasting(const std::string& text) { lasting += Line(text); }

void NoteInsteadOfFailure(const std::string& text) { instead = Line(text); }

void KeepEveryFailure() { keepEvery = true; }

void SayNotes(bool failureReported) {
  std::string failure = !instead.empty() ? instead : failureReported ? lastFailure : "";
  // A file the end of the run failed to remove again, as the run did, is
  // said once.
  std::string said = lasting + (HoldsLine(lasting, failure) ? "" : failure);
  WriteAll(STDERR_FILENO, said.data(), said.size());
}

}  // namespace host
