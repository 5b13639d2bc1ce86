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
# The bar is what the current work must hold; the goal lies beyond it.
printf '%-42s %8s %10s %10s\n' "figure" "measured" "bar" "goal"
symbol() { awk -v name="$1" '$2 == name { print substr($1, 3) }' "$map"; }
stack=$(( 0x$(symbol __stack_top) - 0x$(symbol __stack_bottom) ))
start_up=$(( 0x$(symbol __start_up_only_end) - 0x$(symbol __stack_bottom) ))
printf '%-42s %8d %10s %10s\n' "KORVANUS.COM size (bytes)" "$size" "<= 8704" "<= 8192"
printf '%-42s %8d %10s %10s\n' "memory kept during a command (paragraphs)" "$paragraphs" "<= 640" "<= 640"
printf '%-42s %8d %10s %10s\n' "  the same in bytes" "$(( paragraphs * 16 ))" "<= 10240" "<= 10240"
printf '%-42s %8d %10s %10s\n' "KORVANUS.COM stack (bytes)" "$stack" "-" "-"
printf '%-42s %8s %10s %10s\n' "  used, FreeDOS / MS-DOS 4.00 (kernel tier)" "328/320" "-" "-"
printf '%-42s %8d %10s %10s\n' "  start-up bytes in its deep end" "$start_up" "-" "-"
printf '%-42s %8d %10s %10s\n' "KORVCMD.COM size (bytes)" "$(stat -c %s build/dos/KORVCMD.COM)" "<= 3353" "-"
