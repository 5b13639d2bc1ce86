#include "services/command.h"

#include "platform.h"
#include "platform_tuning.h"
#include "services/console.h"
#include "services/ends.h"
#include "services/environment.h"
#include "services/failures.h"
#include "services/text.h"

namespace korvanus {
namespace {

constexpr std::string_view kSwitch = "/C ";
constexpr std::string_view kComspec = "COMSPEC=";
constexpr const char* kDefaultInterpreter = "\\COMMAND.COM";

const char* InterpreterPath() {
  const char* comspec = EnvironmentValue(kComspec);
  return comspec != nullptr ? comspec : kDefaultInterpreter;
}

void HandMachineOver() {
  sys::ReleaseMemory();
  HandSettingsBack();
  PlaceCursor(OutputPosition());
  ShowCursor();
}

void TakeMachineBack(Place place) {
  bool reclaimed = sys::ReclaimMemory();
  TakeSettingsOver();
  AdoptCursorPosition();
  HideCursor();
  // The interpreter may leave the cursor on the bottom row, below the text
  // area: a line end brings the next message back into it.
  if (OutputPosition().row >= BottomRow()) {
    ScrollTextArea();
    SetOutputPosition({LastTextRow(), 1});
  }
  if (!reclaimed) ReportFailure(Failure::kOutOfMemory, place);
}

}  // namespace

void RunCommandFor(Text command, Place place) {
  if (command.size > sys::kMaxCommandLength) {
    ReportFailure(Failure::kIllegalFunctionCall, place);
  }
  // Built once, as the loader takes it; on the stack, which the interpreter
  // leaves alone.
  uint8_t tail[1 + kSwitch.size() + sys::kMaxCommandLength + 1];
  uint16_t length = 0;
  for (char c : kSwitch) tail[1 + length++] = c;
  for (uint16_t i = 0; i < command.size; ++i) tail[1 + length++] = command.data[i];
  tail[0] = static_cast<uint8_t>(length);
  tail[1 + length] = '\r';

  const char* interpreter = InterpreterPath();
  HandMachineOver();
  sys::Status status = sys::Execute(interpreter, tail);
  TakeMachineBack(place);
  if (!status.ok()) {
    ReportFailure(status.error == sys::error::kInsufficientMemory
                      ? Failure::kOutOfMemory
                      : Failure::kIllegalFunctionCall,
                  place);
  }
}

void RunCommand(Text command) { RunCommandFor(command, KORVANUS_CALLER_PLACE()); }

}  // namespace korvanus
