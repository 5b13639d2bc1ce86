#!/usr/bin/env bash
# Builds the unit tests with AddressSanitizer and UndefinedBehaviorSanitizer
# in build/sanitized and runs them once.
set -euo pipefail
cd "$(dirname "$0")/.."
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build/sanitized -DKORVANUS_DOS=OFF -DBUILD_TESTING=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" > /dev/null
cmake --build build/sanitized -j "$(nproc)" --target unit_tests > /dev/null
exec build/sanitized/tests/unit_tests --gtest_brief=1
