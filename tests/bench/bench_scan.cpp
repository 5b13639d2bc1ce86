// Benchmark only: scans _RE$ULT_.$$$ in the current folder for the line given
// as the argument, as the program does after a command, and says whether it
// is there.
#include <cstdio>

#include <string>

#include "dos_names.h"
#include "host_platform.h"
#include "services/console.h"
#include "services/result_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_scan EXPECTED-LINE\n");
    return 2;
  }
  std::string malformed;
  if (!host::SetUpDrives(&malformed)) return 2;
  host::SetUpHost("");
  korvanus::SetUpConsole();
  bool found = korvanus::ResultHasLine(argv[1]);
  std::printf("%s\n", found ? "found" : "not found");
  return 0;
}
