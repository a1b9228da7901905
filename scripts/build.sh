#!/usr/bin/env bash
# Configures and builds into build/: the window, the CLI and, unless "run" is given, the
# tests.
#   scripts/build.sh [run|test]
set -euo pipefail
cd "$(dirname "$0")/.."
tests=ON
[ "${1:-test}" = run ] && tests=OFF
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSW_BUILD_WINDOW=ON \
  -DSW_BUILD_TESTS=$tests >/dev/null
cmake --build build -j"$(nproc)"
