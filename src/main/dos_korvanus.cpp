// KORVANUS.COM: the command line in the PSP is ignored.
#include "stages/run.h"

extern "C" void dos_main() { korvanus::RunKorvanus(); }
