// The three ends of a run. None returns; each gives exit status 0.
#pragma once

#include "failures.h"
#include "platform.h"

namespace korvanus {

// The ordinary end: every refusal and the completed patch.
[[noreturn]] [[gnu::noinline]] void EndRun();

// The end after an untrapped failure of the call at place.
[[noreturn]] void ReportFailure(Failure failure, sys::Place place);

// Ends the run as ReportFailure unless status says the step was done.
void FailUnlessDone(const sys::Status& status, Failure otherwise,
                    sys::Place place);

// The end after Ctrl+C or Ctrl+Break at the directory prompt; the caller has
// put the output position behind the text typed so far.
[[noreturn]] void EndOnBreak();

}  // namespace korvanus
