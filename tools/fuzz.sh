#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and UndefinedBehavior-
# Sanitizer and runs each for the given seconds (default 10):
#   tools/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
out=build/fuzz
mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -Isrc -Isrc/platform/sim -Itests/unit)
# The whole core on the simulated PC links; the targets call its pure parts.
core=(src/*.cpp src/platform/sim/sim.cpp src/korvcmd/korvcmd.cpp tests/unit/program.cpp)
for target in fuzz_result_scan fuzz_reply; do
  clang++ "${flags[@]}" "tests/fuzz/$target.cpp" "${core[@]}" -o "$out/$target"
done
status=0
for target in fuzz_result_scan fuzz_reply; do
  mkdir -p "$out/$target.corpus"
  if ! "$out/$target" -max_total_time="$seconds" -max_len=70000 \
      -artifact_prefix="$out/$target-" "$out/$target.corpus" > "$out/$target.log" 2>&1; then
    status=1
    grep -E "ERROR|SUMMARY|Test unit written" "$out/$target.log" || tail -20 "$out/$target.log"
  fi
  echo "$target: $(grep -E '^Done [0-9]+ runs' "$out/$target.log" || echo 'no summary')"
done
exit $status
