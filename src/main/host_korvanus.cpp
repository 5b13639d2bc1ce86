// The host program: whatever follows the program name is ignored.
#include "host_platform.h"
#include "run.h"

int main() {
  host::SetUpHost();
  korvanus::RunKorvanus();
}
