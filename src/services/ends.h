// The three ends of a run. None returns; each gives exit status 0.
#pragma once

#include "platform.h"
#include "services/failures.h"

// A failure report names a place: the return address, in its caller, of the
// operation that failed. An operation that reports failures takes its place
// with this on entry, and is kept out of line ([[gnu::noinline]]) so that it
// has a return address of its own to name.
#define KORVANUS_CALLER_PLACE() static_cast<::korvanus::Place>(__builtin_return_address(0))

namespace korvanus {

// The ordinary end: every refusal and the completed patch.
[[noreturn]] [[gnu::noinline]] void EndRun();

// The end after an untrapped failure of the call at place.
[[noreturn]] void ReportFailure(Failure failure, Place place);

// Ends the run as ReportFailure unless status says the step was done.
void FailUnlessDone(sys::Status status, Failure otherwise,
                    Place place);

// Closes every open file; a refused close ends the run as a failure of the
// call at place.
void CloseEveryFileOrFail(Place place);

// The end after Ctrl+C or Ctrl+Break at the directory prompt; the caller has
// put the output position behind the text typed so far.
[[noreturn]] void EndOnBreak();

}  // namespace korvanus
