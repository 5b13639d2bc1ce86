#!/usr/bin/env bash
# Builds what the benchmarks need and prints their table (arguments go to
# tools/bench.py: the folders to measure on, --rounds N, --no-scan).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh test
tools/install-deps.sh bench
cmake -S . -B build -DKORVANUS_DOS=ON -DBUILD_TESTING=ON > /dev/null
cmake --build build -j "$(nproc)" > /dev/null
exec python3 tools/bench.py "$@"
