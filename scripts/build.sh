#!/usr/bin/env bash
# Configures and builds the Linux programs and tests into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSW_BUILD_WINDOW=ON >/dev/null
cmake --build build -j"$(nproc)"
