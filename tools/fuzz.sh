#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) in a build folder of their own and runs each
# for the given seconds (default 10):
#   tools/fuzz.sh [SECONDS [BUILD-FOLDER]]     (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
out=${2:-build/fuzz}
cmake -S . -B "$out" -DCMAKE_CXX_COMPILER=clang++ -DKORVANUS_FUZZ=ON -DKORVANUS_DOS=OFF \
  -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$out" -j "$(nproc)" --target fuzz_result_scan fuzz_reply > /dev/null
status=0
# Seeds with the shapes the scanner treats specially: line ends at the edges
# of its eight-byte words, runs of short lines, the texts looked for, runs of
# regular lines longer than its 64-byte chunks.
seeds="$out/fuzz_result_scan.corpus"
mkdir -p "$seeds"
printf '\001abcdefg\r1 file(s) copied\r\nabcdef\r\n' > "$seeds/seed-cr-at-word-end"
printf '\001ab\r\ncd\r\nef\r\ngh\r\n  1 file(s) copied  \r\nij\r\n' > "$seeds/seed-short-lines"
printf '\011\r\nMS-DOS Version 6.00\r\n\r\nabcdefgh\n\r\032' > "$seeds/seed-version"
# Whole-file blocks (first byte 37o): runs of short lines, a match among
# them, then a zero byte, an LF of a line's own and a Ctrl+Z further on.
{ printf '\370'; for i in $(seq 40); do printf 'noise %s\r\n' "$i"; done
  printf '   1 file(s) copied \r\n'; for i in $(seq 20); do printf 'x\r\n'; done
  printf 'a\0b\r\nc\nd\r\n'; for i in $(seq 30); do printf 'MS-DOS Version 5.00\r\n'; done
  printf '\032tail\r\n'; } > "$seeds/seed-runs-of-lines"
for target in fuzz_result_scan fuzz_reply; do
  mkdir -p "$out/$target.corpus"
  if ! "$out/tests/fuzz/$target" -max_total_time="$seconds" -max_len=70000 \
      -artifact_prefix="$out/$target-" "$out/$target.corpus" > "$out/$target.log" 2>&1; then
    status=1
    grep -E "ERROR|SUMMARY|Test unit written" "$out/$target.log" || tail -20 "$out/$target.log"
  fi
  echo "$target: $(grep -E '^Done [0-9]+ runs' "$out/$target.log" || echo 'no summary')"
done
exit $status
