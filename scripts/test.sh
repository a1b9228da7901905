#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite: the Linux engine,
# command-line and window tests on real loop devices and the FUSE fault disk, the Debian
# package's checks, then the Windows builds (32-bit and 64-bit) under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
status=0
(cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j2 --timeout 900) || status=1
# The Debian package: its own Release tree, so it runs here, after the suite, rather than
# inside ctest beside other tests.
bash tests/packaging/check-package.sh || status=1
bash scripts/test-win32.sh || status=1
exit $status
