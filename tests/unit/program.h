// Whole programs on the simulated machine.
#pragma once

#include "sim.h"

namespace test {

// Runs KORVANUS from its start to its end; returns the exit status.
int RunProgram(sim::Machine& machine);

}  // namespace test
