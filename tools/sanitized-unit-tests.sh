#!/usr/bin/env bash
# Builds the unit tests with AddressSanitizer and UndefinedBehaviorSanitizer
# in a build folder of their own and runs them once:
#   tools/sanitized-unit-tests.sh [BUILD-FOLDER]      (default build/sanitized)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/sanitized}
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$out" -DKORVANUS_DOS=OFF -DBUILD_TESTING=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" > /dev/null
cmake --build "$out" -j "$(nproc)" --target unit_tests > /dev/null
exec "$out/tests/unit_tests" --gtest_brief=1
