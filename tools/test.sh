#!/usr/bin/env bash
# Installs what is missing, builds everything (host programs, the .COM files,
# the tests) and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh test
cmake -S . -B build -DKORVANUS_DOS=ON -DBUILD_TESTING=ON > /dev/null
cmake --build build -j "$(nproc)"
cd build
exec ctest --output-on-failure -j 4
