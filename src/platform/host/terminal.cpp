#include "terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cp437.h"
#include "platform.h"
#include "write_all.h"

namespace host {
namespace {

struct termios original;
bool haveOriginal = false;
int signalFd = -1;

constexpr int kEscapeWaitMs = 50;
constexpr int kReportWaitMs = 1000;
// How long a pipe's reader may take to read what it was given, and then to
// show it; a busy machine may keep it from either for a while.
constexpr int kDrainWaitMs = 1000;
constexpr int kDrainStepMs = 2;
constexpr int kShowTries = 15;
constexpr int kShowStepMs = 20;

using namespace sys::key;
constexpr uint16_t kNoKey = 0xFFFF;
constexpr uint16_t kHangUp = kCtrlBreak;  // the run ends

bool LocaleIsUtf8() {
  if (!std::getenv("LC_ALL") && !std::getenv("LC_CTYPE") && !std::getenv("LANG")) {
    return true;  // nothing says otherwise; terminals today speak UTF-8
  }
  setlocale(LC_CTYPE, "");
  return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

// OSC, DCS, SOS, PM and APC: strings a terminal may send, up to ST.
bool IsStringIntroducer(int c) {
  return c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_';
}

// Whether fd is the controlling terminal (which /dev/tty stands for): the
// terminal whose session is this process's.
bool IsControllingTerminal(int fd) {
  pid_t session = 0;
  return isatty(fd) && ioctl(fd, TIOCGSID, &session) == 0 && session == getsid(0);
}

// A terminal of no known kind, or one that says it is dumb, gets no escape
// sequences: no screen of its own, only the lines.
bool KnowsEscapes() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0 &&
         std::strcmp(term, "unknown") != 0;
}

// Code page 437 where the terminal cannot show it: lines and blocks as the
// ASCII that looks most like them.
char AsciiOf(uint8_t byte) {
  if (byte < 0x20) return ' ';
  if (byte < 0x80) return static_cast<char>(byte);
  if (byte == 0xCD) return '=';
  if (byte == 0xC4) return '-';
  if (byte == 0xB3 || byte == 0xBA) return '|';
  if (byte >= 0xB0 && byte <= 0xDF) return '+';
  return '?';
}

// Waits, a while at most, until the reader of a pipe on standard output
// has taken all that was written to it.
bool PipeDrained() {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  for (int waited = 0; waited < kDrainWaitMs; waited += kDrainStepMs) {
    int unread = 0;
    if (ioctl(STDOUT_FILENO, FIONREAD, &unread) != 0) return false;
    if (unread == 0) return true;
    poll(nullptr, 0, kDrainStepMs);
  }
  return false;
}

}  // namespace

// Passes over the rest of a control string: up to ST (Esc \), or BEL for
// OSC, or a pause in the input.
void Terminal::SkipControlString(int introducer) {
  bool afterEscape = false;
  for (int c = ReadByte(kEscapeWaitMs); c >= 0; c = ReadByte(kEscapeWaitMs)) {
    if ((afterEscape && c == '\\') || (introducer == ']' && c == 0x07)) return;
    afterEscape = c == 0x1B;
  }
}

Terminal& TheTerminal() {
  static Terminal terminal;
  return terminal;
}

void Terminal::Open() {
  fd_ = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) return;
  utf8_ = LocaleIsUtf8();
  escapes_ = KnowsEscapes();
  display_ = IsControllingTerminal(STDOUT_FILENO) && escapes_;
  struct winsize size;
  if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    columns_ = size.ws_col > 255 ? 255 : size.ws_col;
    rows_ = size.ws_row > 255 ? 255 : size.ws_row;
  }
  if (tcgetattr(fd_, &original) == 0) {
    haveOriginal = true;
    signalFd = fd_;
  }
  ProgramMode();
}

void Terminal::AppendGlyph(std::string& out, uint8_t byte) const {
  if (utf8_) {
    AppendAsUtf8(out, byte);
  } else {
    out += AsciiOf(byte);
  }
}

void Terminal::PutCell(uint8_t row, uint8_t column, uint8_t character) {
  if (!Display()) return;
  if (row != nextRow_ || column != nextColumn_) {
    out_ += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
  }
  AppendGlyph(out_, character);
  // After the last column the terminal's own wrap rule differs: place anew.
  nextRow_ = column + 1 < columns_ ? row : -1;
  nextColumn_ = column + 1;
}

void Terminal::ScrollUp(uint8_t top, uint8_t bottom, uint8_t lines) {
  if (!Display()) return;
  if (lines == 0 && top == 0 && !keptOldScreen_) KeepOldScreen();
  out_ += "\x1b[0m";
  if (lines == 0) {
    for (int r = top; r <= bottom; ++r) out_ += "\x1b[" + std::to_string(r + 1) + ";1H\x1b[2K";
  } else {
    out_ += "\x1b[" + std::to_string(top + 1) + ";" + std::to_string(bottom + 1) + "r";
    out_ += "\x1b[" + std::to_string(lines) + "S\x1b[r";
  }
  Forget();
}

void Terminal::SetCursor(uint8_t row, uint8_t column) {
  cursorRow_ = row;
  cursorColumn_ = column;
  if (!Display()) return;
  out_ += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
  nextRow_ = row;
  nextColumn_ = column;
}

// The screen as the run found it, the command that started it included,
// goes into the terminal's scrollback before the run's first clear: line
// feeds on the bottom row push the rows up to the cursor's out of the screen,
// as any output that scrolls does. So the user's earlier output stays
// above, and the run's screen stays on the screen after it.
void Terminal::KeepOldScreen() {
  keptOldScreen_ = true;
  int row = 0;
  int column = 0;
  int used = rows_;  // without an answer, all of it
  if (QueryCursor(&row, &column)) used = row + (column > 0 ? 1 : 0);
  if (used == 0) return;
  out_ += "\x1b[r\x1b[" + std::to_string(rows_) + ";1H";
  out_.append(used, '\n');
  Forget();
}

// Asks the terminal where its cursor is (rows and columns from 0); keys
// typed meanwhile are kept.
bool Terminal::QueryCursor(int* row, int* column) {
  if (!Present() || !escapes_) return false;
  out_ += "\x1b[6n";
  Flush();
  std::string seen;
  bool answered = false;
  for (;;) {
    int c = ReadByte(kReportWaitMs);
    if (c < 0) break;
    seen += static_cast<char>(c);
    size_t start = seen.rfind("\x1b[");
    if (c == 'R' && start != std::string::npos) {
      int r = 0, col = 0;
      if (std::sscanf(seen.c_str() + start, "\x1b[%d;%dR", &r, &col) == 2) {
        pending_ += seen.substr(0, start);
        *row = r > 0 ? r - 1 : 0;
        *column = col > 0 ? col - 1 : 0;
        seen.clear();
        answered = true;
        break;
      }
    }
  }
  pending_ += seen;
  Forget();
  return answered;
}

void Terminal::GetCursor(uint8_t* row, uint8_t* column) {
  int r = 0;
  int c = 0;
  if (Display() && QueryCursor(&r, &c)) {
    cursorRow_ = r;
    cursorColumn_ = c;
  }
  *row = cursorRow_;
  *column = cursorColumn_;
}

void Terminal::ShowCursor(bool visible) {
  if (!Display()) return;
  out_ += visible ? "\x1b[?25h" : "\x1b[?25l";
  Flush();
}

void Terminal::Flush() {
  if (!Present() || out_.empty()) return;
  WriteAll(fd_, out_.data(), out_.size());
  out_.clear();
}

int Terminal::ReadByte(int timeoutMs) {
  if (!pending_.empty()) {
    uint8_t c = pending_[0];
    pending_.erase(0, 1);
    return c;
  }
  struct pollfd p = {fd_, POLLIN, 0};
  for (;;) {
    int ready = poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    uint8_t c = 0;
    ssize_t n = read(fd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? c : -2;
  }
}

// What goes to a standard output that is not this terminal: the line being
// written is kept, so that a prompt can be shown when the keyboard is read.
void Terminal::NoteOutput(const uint8_t* bytes, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) {
    if (bytes[i] == '\n' || bytes[i] == '\r') {
      lineOut_.clear();
      shownLine_ = false;
    } else if (bytes[i] != 7) {
      lineOut_ += static_cast<char>(bytes[i]);
    }
  }
}

// Whether what goes to standard output shows on this terminal anyway: it
// is this terminal (a dumb one), or a pipe whose reader (tee) has put the
// line being written where the cursor now stands. The reader is given its
// time; one that shows nothing (cat > FILE) or holds on to it costs the
// prompt that much delay.
bool Terminal::OutputShownHere() {
  echoRow_ = -1;
  if (IsControllingTerminal(STDOUT_FILENO)) return true;
  if (lineOut_.empty() || !escapes_ || !PipeDrained()) return false;
  int width = static_cast<int>(lineOut_.size()) % columns_;
  for (int i = 0; i < kShowTries; ++i) {
    if (i > 0) poll(nullptr, 0, kShowStepMs);
    int row = 0;
    int column = 0;
    if (!QueryCursor(&row, &column)) return false;
    if (column == width) {
      echoRow_ = row;
      echoColumn_ = column;
      return true;
    }
  }
  return false;
}

// Keys read while the output goes elsewhere are shown as they are typed,
// after the line that was being written, so that nobody types blind.
void Terminal::ShowLineOut() {
  if (shownLine_) return;
  shownLine_ = true;
  echoed_ = 0;
  mostEchoed_ = 0;
  outputShown_ = OutputShownHere();
  if (outputShown_) return;
  std::string shown;
  for (char c : lineOut_) AppendGlyph(shown, static_cast<uint8_t>(c));
  WriteAll(fd_, shown.data(), shown.size());
}

// Takes the echo of the keys off the screen, where the reply's own copy
// is to follow.
void Terminal::EraseEcho(std::string& shown) {
  if (echoRow_ < 0) {
    for (; echoed_ > 0; --echoed_) shown += "\b \b";
    return;
  }
  if (mostEchoed_ == 0) return;
  // Rows that the longest echo pushed up at the bottom.
  int lastRow = echoRow_ + (echoColumn_ + mostEchoed_ - 1) / columns_;
  int row = echoRow_ - (lastRow > rows_ - 1 ? lastRow - (rows_ - 1) : 0);
  shown += "\x1b[" + std::to_string(row < 0 ? 1 : row + 1) + ";" +
           std::to_string(row < 0 ? 1 : echoColumn_ + 1) + "H\x1b[J";
  echoed_ = 0;
}

void Terminal::Echo(uint16_t key) {
  std::string shown;
  uint8_t c = Character(key);
  if (key == kEnter || key == kCtrlC || key == kHangUp) {
    // The line ends here; where the output shows anyway, with its copy.
    if (outputShown_) {
      EraseEcho(shown);
    } else if (key == kEnter) {
      shown += "\r\n";
    }
    if (key == kEnter || outputShown_) {
      lineOut_.clear();
      shownLine_ = false;
    }
  } else if (key == kBackspace) {
    if (echoed_ > 0) {
      shown += "\b \b";
      --echoed_;
    }
  } else if (key == kEscape) {
    for (; echoed_ > 0; --echoed_) shown += "\b \b";
  } else if (c >= 0x20) {
    AppendGlyph(shown, c);
    ++echoed_;
    if (echoed_ > mostEchoed_) mostEchoed_ = echoed_;
  }
  WriteAll(fd_, shown.data(), shown.size());
}

uint16_t Terminal::ReadKey() {
  if (!Present()) return kHangUp;
  Flush();
  if (!display_) ShowLineOut();
  KeyMode(true);
  uint16_t key = kNoKey;
  while (key == kNoKey) {
    int c = ReadByte(-1);
    if (c < 0) {
      key = kHangUp;
    } else if (c == 0x1B) {
      key = ReadEscape();
    } else if (c == '\r' || c == '\n') {
      key = kEnter;
    } else if (c == 0x7F || c == 0x08) {
      key = kBackspace;
    } else if (c == 0x03) {
      key = kCtrlC;
    } else if (c >= 0x80) {
      key = utf8_ ? ReadUtf8(c) : c;
    } else {
      key = c;
    }
  }
  KeyMode(false);
  if (!display_) Echo(key);
  return key;
}

// A lone Esc, or the sequence of a cursor or editing key.
uint16_t Terminal::ReadEscape() {
  int c = ReadByte(kEscapeWaitMs);
  if (c < 0) return kEscape;
  if (c == 'O') {
    c = ReadByte(kEscapeWaitMs);
  } else if (c == '[') {
    std::string params;
    for (c = ReadByte(kEscapeWaitMs); c >= 0x20 && c < 0x40; c = ReadByte(kEscapeWaitMs)) {
      params += static_cast<char>(c);
    }
    if (c == '~') {
      int code = std::atoi(params.c_str());
      if (code == 1 || code == 7) return kHome;
      if (code == 4 || code == 8) return kEnd;
      if (code == 3) return kDelete;
      return kNoKey;
    }
  } else if (IsStringIntroducer(c)) {
    SkipControlString(c);
    return kNoKey;
  } else {
    return kNoKey;  // Alt with a key
  }
  switch (c) {
    case 'A': return kUp;
    case 'B': return kDown;
    case 'C': return kRight;
    case 'D': return kLeft;
    case 'H': return kHome;
    case 'F': return kEnd;
  }
  return kNoKey;
}

// A character of the terminal's UTF-8; a byte that cannot be part of it is
// no key, and one that breaks off a sequence is kept for the next key.
uint16_t Terminal::ReadUtf8(uint8_t first) {
  if (first < 0xC2 || first > 0xF4) return kNoKey;
  int extra = first >= 0xF0 ? 3 : first >= 0xE0 ? 2 : 1;
  std::string sequence(1, static_cast<char>(first));
  for (int i = 0; i < extra; ++i) {
    int c = ReadByte(kEscapeWaitMs);
    if (c < 0) return kNoKey;
    if ((c & 0xC0) != 0x80) {
      pending_.insert(pending_.begin(), static_cast<char>(c));
      return kNoKey;
    }
    sequence += static_cast<char>(c);
  }
  size_t at = 0;
  int32_t code = NextCodePoint(sequence, &at);  // overlong forms are no key
  int byte = code < 0 ? -1 : FromUnicode(static_cast<uint32_t>(code));
  return byte < 0 ? kNoKey : static_cast<uint16_t>(byte);
}

void Terminal::DiscardTypedKeys() {
  pending_.clear();
  if (Present()) tcflush(fd_, TCIFLUSH);
}

void Terminal::KeyMode(bool on) {
  if (!haveOriginal) return;
  struct termios mode = original;
  mode.c_lflag &= ~(ECHO | ICANON | IEXTEN);
  mode.c_iflag &= ~(ICRNL | INLCR | IGNCR);
  if (on) {
    mode.c_lflag &= ~ISIG;
    mode.c_iflag &= ~(IXON | BRKINT);
  }
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  tcsetattr(fd_, TCSANOW, &mode);
}

void Terminal::ProgramMode() { KeyMode(false); }

void Terminal::OriginalMode() {
  Flush();
  if (haveOriginal) tcsetattr(fd_, TCSANOW, &original);
}

void Terminal::RestoreFromSignal() {
  if (signalFd < 0) return;
  tcsetattr(signalFd, TCSANOW, &original);
  static const char kShow[] = "\x1b[?25h";
  ssize_t ignored = write(signalFd, kShow, sizeof kShow - 1);
  (void)ignored;
}

}  // namespace host
