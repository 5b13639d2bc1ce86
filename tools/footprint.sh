#!/usr/bin/env bash
# The footprint of KORVANUS.COM: its size, and the memory it keeps while the
# command interpreter runs (the program's segment up to the end of its stack,
# PSP included, as it asks DOS to keep it; the environment block comes on top).
set -euo pipefail
cd "$(dirname "$0")/.."
com=build/dos/KORVANUS.COM
map=build/dos/KORVANUS.COM.map
[ -f "$com" ] || { echo "build first: cmake -S . -B build && cmake --build build" >&2; exit 1; }
size=$(stat -c %s "$com")
end=$(awk '$2 == "__memory_end" { print $1 }' "$map")
paragraphs=$(( (end + 15) / 16 ))
printf '%-42s %8s %12s\n' "figure" "measured" "goal"
printf '%-42s %8d %12s\n' "KORVANUS.COM size (bytes)" "$size" "<= 12288"
printf '%-42s %8d %12s\n' "memory kept during a command (paragraphs)" "$paragraphs" "<= 1024"
printf '%-42s %8d %12s\n' "  the same in bytes" "$(( paragraphs * 16 ))" "<= 16384"
printf '%-42s %8d %12s\n' "KORVCMD.COM size (bytes)" "$(stat -c %s build/dos/KORVCMD.COM)" "-"
