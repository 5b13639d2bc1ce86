#!/usr/bin/env bash
# Patches a generated sample QBASIC.EXE in a scratch drive folder and shows
# the six bytes at offset 187504 before and after. The folder is removed
# afterwards unless --keep is given.
#   tools/demo.sh [--keep]
set -euo pipefail
keep=no
[ "${1:-}" = --keep ] && keep=yes
cd "$(dirname "$0")/.."
tools/install-deps.sh build
# A build folder of its own, so that the main build keeps its settings.
cmake -S . -B build/demo -DKORVANUS_DOS=OFF -DBUILD_TESTING=OFF > /dev/null
cmake --build build/demo -j "$(nproc)" --target korvanus korvcmd > /dev/null

drive=$(mktemp -d /tmp/korvanus-demo-XXXXXX)
[ "$keep" = yes ] || trap 'rm -rf "$drive"' EXIT
mkdir "$drive/DOS"
python3 tools/make_sample.py "$drive/DOS/QBASIC.EXE"
show() { od -A d -t x1 -j 187504 -N 6 "$1" | head -1; }

before=$(show "$drive/DOS/QBASIC.EXE")
# korvcmd, built beside korvanus, serves as the command interpreter.
if [ -t 1 ]; then
  # On a terminal the program clears it and writes on it, as on the PC.
  build/demo/korvanus "$drive"
else
  build/demo/korvanus "$drive" < /dev/null | iconv -f CP437 -t UTF-8 | tr -d '\r'
fi
echo "Before:  $before"
echo "After:   $(show "$drive/DOS/QBASIC.EXE")"
echo "Backup:  $(show "$drive/DOS/QBASIC.BAK")"
if [ "$keep" = yes ]; then echo "Drive C: is $drive"; else echo "Drive C: was $drive (removed)"; fi
