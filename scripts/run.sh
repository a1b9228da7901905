#!/usr/bin/env bash
# Installs what is needed, builds, and runs Sectorwise: the window where a display is
# available, otherwise the command-line demonstration on a file-backed volume.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
bash scripts/build.sh run
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/app/sectorwise ]; then
  exec build/app/sectorwise
fi
echo "No display: running the command-line demonstration instead of the window."
exec bash scripts/demo.sh build/cli/sectorwise-cli
