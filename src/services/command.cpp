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
  if (command.size > kMaxCommandLength) {
    ReportFailure(Failure::kIllegalFunctionCall, place);
  }
  char tail[kSwitch.size() + kMaxCommandLength];
  uint16_t length = 0;
  for (char c : kSwitch) tail[length++] = c;
  for (uint16_t i = 0; i < command.size; ++i) tail[length++] = command.data[i];

  const char* interpreter = InterpreterPath();
  HandMachineOver();
  sys::Status status = sys::Execute(interpreter, tail, length);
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
