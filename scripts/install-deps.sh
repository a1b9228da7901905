#!/usr/bin/env bash
# Installs the Debian packages Sectorwise needs. Idempotent and non-interactive; run as
# root on Debian 12.
#
#   scripts/install-deps.sh run    what building and running the window and the CLI need
#   scripts/install-deps.sh        (or "test") that, plus the tests, the Windows builds
#                                  under Wine, packaging and the benchmark
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
what=${1:-test}

run_packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libcli11-dev nlohmann-json3-dev
  # checksums and compressed images: XXH3, SHA-256, zstd, xz, gzip, bzip2
  libxxhash-dev libssl-dev libzstd-dev liblzma-dev zlib1g-dev libbz2-dev
  # the build writes sectorwise-cli's manual page from its --help
  help2man
  # the window's look
  fonts-wine fonts-liberation
  # rights per device and drive details: udisks2's client library (with GDBus), libblkid,
  # libudev; the udisks2 daemon and polkit, through which a user opens a device
  libudisks2-dev libglib2.0-dev libblkid-dev libudev-dev udisks2 polkitd
)
test_packages=(
  libgtest-dev libgmock-dev libfuse3-dev fuse3
  # volumes, file systems and peers used by tests and the benchmark
  util-linux fdisk e2fsprogs procps coreutils python3 gddrescue time
  # profiles of the benchmark (bench/profile.sh)
  linux-perf
  # the tools images are checked against: checksums and decompressors
  xxhash zstd xz-utils gzip bzip2
  # the Debian package (CPack's shlibdeps, Debian's build flags) and its checks
  dpkg-dev lintian desktop-file-utils appstream man-db bash-completion
  # Windows builds and their tests
  mingw-w64 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine64
  # the window on a private X display at a scaled DPI
  xvfb x11-xserver-utils
  # a private system bus, udevd and polkitd for the tests that open devices as a user
  dbus-daemon udev
  # pictures of the Windows window: driven with xdotool under Xvfb, captured with import
  xdotool imagemagick
)

case "$what" in
  run) packages=("${run_packages[@]}"); want_wine32= ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}"); want_wine32=1 ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
need_wine32=
if [ -n "$want_wine32" ] && ! installed wine32:i386; then need_wine32=1; fi
if [ ${#missing[@]} -eq 0 ] && [ -z "$need_wine32" ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

if [ -n "$need_wine32" ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The 32-bit Wine loader, where this machine can have it. On machines that cannot execute
# 32-bit programs its packages' post-install steps fail ("Exec format error"); the 64-bit
# Windows suite runs without it there, so that is a note, not a failure.
if [ -n "$need_wine32" ] && ! apt-get install -y -qq --no-install-recommends wine32:i386; then
  echo "install-deps: wine32:i386 did not install completely; 32-bit Windows tests will be skipped" >&2
  dpkg --configure -a >/dev/null 2>&1 || true
fi
echo "install-deps: installed ${missing[*]}${need_wine32:+ wine32:i386}"
