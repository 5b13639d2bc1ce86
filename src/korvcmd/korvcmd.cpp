/*
 * Carries out the one command of a tail such as "/C COPY A B >OUT" through the sys layer. RunTail
 * strips the switch, splits off the redirection and creates its file; Run then picks the command
 * by its first word and hands the rest on. Parsing works on views into the caller's text, which
 * must stay alive during the call; ToName makes the terminated copies that sys needs as file
 * names. Failures become lines of text, not a status.
 */
#include "korvcmd.h"

#include <cstdint>

#include "platform.h"
#include "platform_tuning.h"

namespace korvcmd {
namespace {

using namespace std::string_view_literals;

constexpr uint16_t kNameCapacity = sys::kMaxReplyLength + 13;  // a folder as long as a reply, and a name

struct Name {
  char text[kNameCapacity + 1];
};

// Static, so it takes no stack; two copies under way at once would overwrite each other's data.
uint8_t copyBlock[sys::kCopyBlock];

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::string_view::size_type i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// Takes the next blank-separated word off text.
std::string_view NextWord(std::string_view* text) {
  *text = Trim(*text);
  std::string_view::size_type end = 0;
  while (end < text->size() && !IsBlank((*text)[end])) ++end;
  // The word is a view, not a copy: from "  A.TXT B.TXT" it is "A.TXT", and " B.TXT" stays in
  // text. When only blanks are left the word is empty, which callers take as a missing parameter.
  std::string_view word(text->data(), end);
  text->remove_prefix(end);
  return word;
}

// Copies text and ends it with a zero, as a view has none of its own. False for an empty or
// overlong text, with name left as it was; a text of exactly kNameCapacity characters still fits,
// the zero taking the extra byte.
bool ToName(std::string_view text, Name* name) {
  if (text.empty() || text.size() > kNameCapacity) return false;
  for (std::string_view::size_type i = 0; i < text.size(); ++i) {
    name->text[i] = text[i];
  }
  name->text[text.size()] = '\0';
  return true;
}

class Output {
 public:
  explicit Output(sys::Handle handle) : handle_(handle) {}
  void Line(std::string_view text) {
    Put(text);
    Put("\r\n"sv);
  }
  void Put(std::string_view text) {
    // On MS-DOS a write of zero bytes sets the file's end at the current position, so empty text
    // is not passed on.
    if (!text.empty()) sys::Write(handle_, text.data(), text.size());
  }

 private:
  sys::Handle handle_;
};

void Ver(Output& out, std::string_view version) {
  out.Line(""sv);
  out.Put("MS-DOS Version "sv);
  out.Line(version);
  out.Line(""sv);
}

bool CopyBytes(sys::Handle from, sys::Handle to) {
  for (;;) {
    sys::Moved read = sys::Read(from, copyBlock, sys::kCopyBlock);
    if (!read.status.ok()) return false;
    if (read.done == 0) return true;
    sys::Moved written = sys::Write(to, copyBlock, read.done);
    // A write may fall short without an error, as on a full MS-DOS disk, so the count is compared
    // too.
    if (!written.status.ok() || written.done != read.done) return false;
  }
}

bool IsDevice(sys::Handle handle) {
  return (sys::DeviceInformation(handle) & sys::kCharacterDevice) != 0;
}

// The target as it is, or a new one: nothing of it is emptied before it
// is known not to be the source.
sys::Opened OpenTarget(const char* name) {
  sys::Opened opened = sys::Open(name, sys::Access::ReadWrite);
  // Only a missing file leads to a new one; any other error goes back to the caller unchanged.
  if (opened.status.error == sys::error::kFileNotFound) opened = sys::CreateNew(name);
  return opened;
}

// The error text, or an empty one when the file was copied. Only files are
// copied: a device never stands for either end.
std::string_view CopyFile(std::string_view source, std::string_view target) {
  Name from;
  Name to;
  if (!ToName(source, &from) || !ToName(target, &to)) {
    return "Required parameter missing"sv;
  }
  // Catches the same spelling, in any case, before a file is opened. Two spellings of one file get
  // past this and are left to SameFile below.
  if (SameText(source, target)) return "File cannot be copied onto itself"sv;
  sys::Opened opened = sys::Open(from.text, sys::Access::Read);
  if (!opened.status.ok()) return "File not found"sv;
  sys::Handle in = opened.handle;
  if (IsDevice(in)) {
    sys::Close(in);
    return "File not found"sv;
  }
  sys::Opened created = OpenTarget(to.text);
  if (!created.status.ok()) {
    sys::Close(in);
    return "Unable to create destination"sv;
  }
  sys::Handle out = created.handle;
  // The order matters: the conditions are tried from the top, and SetEndOfFile, which empties the
  // target, is reached only when the target is neither a device nor the source. Put earlier, it
  // could destroy the source before the copy begins.
  std::string_view refused = IsDevice(out)                              ? "Unable to create destination"sv
                             : sys::SameFile(in, from.text, out, to.text) ? "File cannot be copied onto itself"sv
                             : !sys::SetEndOfFile(out).ok()               ? "Unable to create destination"sv
                                                                          : ""sv;
  if (!refused.empty()) {
    sys::Close(out);
    sys::Close(in);
    return refused;
  }
  // The copy keeps the date and time of its source, as MS-DOS's COPY does;
  // where the system will not set them (a file of another owner), the copy
  // is whole all the same.
  bool copied = CopyBytes(in, out);
  if (copied) sys::CopyFileTime(in, out);
  sys::Close(in);
  // Closing can be what reports a failed write, so its status counts towards success; the source
  // was only read, and its own is ignored.
  bool closed = sys::Close(out).ok();
  if (!copied || !closed) {
    sys::Delete(to.text);  // no half-written copy is left behind
    return "Insufficient disk space"sv;
  }
  return ""sv;
}

void Copy(Output& out, std::string_view arguments) {
  // Words after the second are ignored. With one word, target is empty and CopyFile answers
  // "Required parameter missing".
  std::string_view source = NextWord(&arguments);
  std::string_view target = NextWord(&arguments);
  std::string_view error = CopyFile(source, target);
  if (error.empty()) {
    out.Line("        1 file(s) copied"sv);
    return;
  }
  out.Line(error);
  out.Line("        0 file(s) copied"sv);
}

void Del(Output& out, std::string_view arguments) {
  Name name;
  if (!ToName(NextWord(&arguments), &name)) {
    out.Line("Required parameter missing"sv);
    return;
  }
  if (!sys::Delete(name.text).ok()) out.Line("File not found"sv);
}

void Run(std::string_view command, sys::Handle output, std::string_view version) {
  Output out(output);
  std::string_view arguments = command;
  std::string_view word = NextWord(&arguments);
  if (SameText(word, "VER"sv)) {
    Ver(out, version);
  } else if (SameText(word, "COPY"sv)) {
    Copy(out, arguments);
  } else if (SameText(word, "DEL"sv)) {
    Del(out, arguments);
  } else if (!word.empty()) {
    out.Line("Bad command or file name"sv);
  }
}

}  // namespace

// A tail that does not start with /C, in either case, does nothing and prints nothing. No blank is
// needed after the switch, so "/CVER" works as well.
void RunTail(std::string_view tail, std::string_view version) {
  tail = Trim(tail);
  if (tail.size() < 2 || tail[0] != '/' || Upper(tail[1]) != 'C') return;
  tail.remove_prefix(2);
  std::string_view command = tail;
  std::string_view::size_type redirect = tail.find('>');
  if (redirect == std::string_view::npos) {
    Run(command, sys::kStdOut, version);
    return;
  }
  // For "/C VER >OUT.TXT" the tail is now " VER >OUT.TXT" and redirect is 5: the command is " VER
  // " and the target "OUT.TXT".
  command = std::string_view(tail.data(), redirect);
  std::string_view target = tail;
  target.remove_prefix(redirect + 1);
  Name name;
  sys::Opened output = {};
  // Create is called only when ToName has filled name. It comes before Run, so a command whose
  // output file cannot be made is not run at all, and the error goes to standard output instead.
  if (!ToName(Trim(target), &name) || !(output = sys::Create(name.text)).status.ok()) {
    Output(sys::kStdOut).Line("File creation error"sv);
    return;
  }
  Run(command, output.handle, version);
  sys::Close(output.handle);
}

}  // namespace korvcmd
