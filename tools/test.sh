#!/usr/bin/env bash
# Installs what is missing, builds everything (host programs, the .COM files,
# the tests) and runs every test through CTest. Configure names each tier
# that is skipped here, and why.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh test
cmake -S . -B build -DKORVANUS_DOS=ON -DBUILD_TESTING=ON | { grep -E "^-- Tier " || true; }
cmake --build build -j "$(nproc)"
cd build
exec ctest --output-on-failure -j 4
