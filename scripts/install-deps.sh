#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmark need.
# Idempotent and non-interactive; run as root on Debian 12.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(
  # build
  cmake ninja-build g++ pkg-config git
  # libraries
  qt6-base-dev qt6-base-dev-tools libqt6svg6 libgtest-dev libgmock-dev libcli11-dev
  nlohmann-json3-dev libfmt-dev libfuse3-dev fuse3
  # volumes, file systems and peers used by tests and the benchmark
  util-linux e2fsprogs dosfstools procps coreutils python3 hyperfine gddrescue time
  # window look and screenshots
  fonts-wine fonts-liberation
  # Windows builds and their tests
  mingw-w64 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  wine wine64
)

missing=()
for p in "${packages[@]}" wine32:i386; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}"
# The 32-bit Wine loader, where this machine can have it. On machines that cannot execute
# 32-bit programs its packages' post-install steps fail ("Exec format error"); the 64-bit
# suite runs without it there, so that is a note, not a failure.
if ! apt-get install -y -qq --no-install-recommends wine32:i386; then
  echo "install-deps: wine32:i386 did not install completely; 32-bit Windows tests will be skipped" >&2
  dpkg --configure -a >/dev/null 2>&1 || true
fi
echo "install-deps: installed ${missing[*]}"
