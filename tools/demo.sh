#!/usr/bin/env bash
# Patches a generated sample QBASIC.EXE in a scratch drive folder and shows
# the six bytes at offset 187504 before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh build
cmake -S . -B build -DKORVANUS_DOS=OFF -DBUILD_TESTING=OFF > /dev/null
cmake --build build -j "$(nproc)" --target korvanus korvcmd > /dev/null

drive=$(mktemp -d /tmp/korvanus-demo-XXXXXX)
mkdir "$drive/DOS"
python3 tools/make_sample.py "$drive/DOS/QBASIC.EXE"
show() { od -A d -t x1 -j 187504 -N 6 "$1" | head -1; }

before=$(show "$drive/DOS/QBASIC.EXE")
here=$PWD
if [ -t 1 ]; then
  # On a terminal the program clears it and writes on it, as on the PC.
  (cd "$drive" && COMSPEC="$here/build/korvcmd" "$here/build/korvanus")
else
  (cd "$drive" && COMSPEC="$here/build/korvcmd" "$here/build/korvanus" < /dev/null \
    | iconv -f CP437 -t UTF-8 | tr -d '\r')
fi
echo "Drive C: was $drive"
echo "Before:  $before"
echo "After:   $(show "$drive/DOS/QBASIC.EXE")"
echo "Backup:  $(show "$drive/DOS/QBASIC.BAK")"
