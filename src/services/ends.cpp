#include "services/ends.h"

// The console ends a run when a print to a redirected output fails, and the
// ends of a run print: the two stand on one floor, tied both ways.
#include "services/console.h"
#include "services/open_files.h"
#include "services/text.h"

namespace korvanus {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kLineEnd = "\r\n";

}  // namespace

// What follows the failure text, up to the place, joined when compiled;
// named for the DOS start-up code's own report, which prints it too.
extern "C" constexpr auto report_middle = Join<54>(" in ", "line ", "No line number in ", "module ",
                                                    "KORVANUS", " at address ");

namespace {

constexpr std::string_view kKeyWaitLine = "Hit any key to return to system";
constexpr std::string_view kBreakMark = "*Break*";

void WriteHexWord(uint16_t word) {
  for (int i = 0; i < 4; ++i) {
    word = static_cast<uint16_t>(word << 4 | word >> 12);  // the next digit lowest
    uint8_t digit = word & 0xF;
    sys::DirectConsoleOutput(static_cast<uint8_t>(digit < 10 ? '0' + digit : 'A' - 10 + digit));
  }
}

// A busy loop: its length depends on the speed of the processor.
volatile uint16_t pauseStep;

void PauseBriefly() {
  for (uint16_t outer = 0; outer < 200; ++outer) {
    for (uint16_t inner = 0; inner < 1000; ++inner) pauseStep = inner;
  }
}

void WaitForKeyWhenOnConsole() {
  if (InputRedirected() || OutputRedirected()) return;
  DirectConsoleText(kLineEnd);
  DirectConsoleText(kKeyWaitLine);
  PauseBriefly();
  sys::FlushKeyboard();
  sys::WaitKey();
  DirectConsoleText(kLineEnd);
  AdoptCursorPosition();
}

[[noreturn]] void RestoreAndExit() {
  PlaceCursor(OutputPosition());
  ShowCursor();
  HandSettingsBack();
  sys::Terminate(0);
}

// From here a failed run and the Ctrl+Break end go alike.
[[noreturn]] void EndFailedRun() {
  CloseEveryFileQuietly();
  WaitForKeyWhenOnConsole();
  RestoreAndExit();
}

}  // namespace

void EndRun() {
  CloseEveryFileOrFail(KORVANUS_CALLER_PLACE());
  RestoreAndExit();
}

void ReportFailure(Failure failure, Place place) {
  PlaceCursor(OutputPosition());
  DirectConsoleText(kLineEnd);
  DirectConsoleText(FailureText(failure));
  DirectConsoleText(report_middle.View());
  sys::Place address = sys::PlaceOf(place);
  WriteHexWord(address.segment);
  DirectConsoleText(":"sv);
  WriteHexWord(address.offset);
  DirectConsoleText(kLineEnd);
  AdoptCursorPosition();
  sys::FailureReported();
  EndFailedRun();
}

void FailUnlessDone(sys::Status status, Failure otherwise,
                    Place place) {
  if (!status.ok()) ReportFailure(FileStepFailure(status, otherwise), place);
}

void CloseEveryFileOrFail(Place place) {
  FailUnlessDone(CloseEveryFile(), Failure::kPathFileAccessError, place);
}

void EndOnBreak() {
  PlaceCursor(OutputPosition());
  sys::FlushKeyboard();
  DirectConsoleText(kBreakMark);
  AdoptCursorPosition();
  EndFailedRun();
}

}  // namespace korvanus
