#!/usr/bin/env bash
# Runs KORVANUS.COM in DOSBox on a generated sample, on the console, and draws
# the screen it leaves into doc/screen.png.
set -euo pipefail
cd "$(dirname "$0")/.."
drive=$(mktemp -d /tmp/korvanus-screen-XXXXXX)
mkdir "$drive/DOS"
python3 tools/make_sample.py "$drive/DOS/QBASIC.EXE"
cp build/dos/KORVANUS.COM build/dos/KORVCMD.COM build/dos/SCRDUMP.COM "$drive/"
conf=$drive/dosbox.conf
printf '[sdl]\noutput=surface\n[cpu]\ncore=normal\ncycles=max\n[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n' > "$conf"
SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 60 dosbox -conf "$conf" \
  -c "mount c $drive" -c "c:" -c "ver set 6 0" -c 'set COMSPEC=C:\KORVCMD.COM' \
  -c "SCRDUMP" -c "exit" > /dev/null 2>&1
python3 tools/render_screen.py "$drive/SCREEN.BIN" "$drive/FONT.BIN" doc/screen.png
rm -rf "$drive"
echo "doc/screen.png"
