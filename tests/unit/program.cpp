#include "program.h"

#include "korvcmd/korvcmd.h"
#include "stages/run.h"

namespace sim {

// The stand-in interpreter, run on the same machine, reporting its version.
const Interpreter defaultInterpreter = [](Machine& m, std::string_view tail) {
  korvcmd::RunTail(tail, m.version);
};

}  // namespace sim

namespace test {

int RunProgram(sim::Machine& machine) {
  std::optional<int> status = sim::RunPiece(machine, [] { korvanus::RunKorvanus(); });
  if (!status) machine.violations.push_back("the run returned");
  return status.value_or(-1);
}

}  // namespace test
