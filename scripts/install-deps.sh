#!/usr/bin/env bash
# Installs the Debian packages Sectorwise needs. Idempotent and non-interactive; run as
# root on Debian 12.
#
#   scripts/install-deps.sh run    what building and running the window and the CLI need
#   scripts/install-deps.sh        (or "test") that, plus the tests, the Windows builds
#                                  under Wine, packaging and the benchmark, and the codec
#                                  libraries cross-built for the Windows builds
#
# The Windows builds link zstd, liblzma and libbz2 statically; Debian has no mingw-w64
# build of them, so "test" cross-builds each from Debian's own source package (fetched
# with apt-get source, through a deb-src entry added for bookworm where the machine has
# none) into $SW_CODEC_CACHE/<triple>/{include,lib}, default
# /var/cache/sectorwise/mingw-codecs, outside the source tree. A library already built
# there from the same source version is not built again. zlib comes from
# libz-mingw-w64-dev.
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
  # the file systems' allocation, for copies of the used space only: the Sleuth Kit's library
  libtsk-dev
)
test_packages=(
  libgtest-dev libgmock-dev libfuse3-dev fuse3
  # volumes, file systems and peers used by tests and the benchmark
  util-linux fdisk e2fsprogs procps coreutils python3 gddrescue time
  # FAT, NTFS and exFAT made and filled without a kernel driver, and partclone's map of
  # the blocks each uses, which copies of the used space are checked against
  dosfstools mtools ntfs-3g exfatprogs exfat-fuse partclone
  # profiles of the benchmark (bench/profile.sh)
  linux-perf
  # the tools images are checked against: checksums and decompressors
  xxhash zstd xz-utils gzip bzip2
  # the Debian package (CPack's shlibdeps, Debian's build flags) and its checks
  dpkg-dev lintian desktop-file-utils appstream man-db bash-completion
  # Windows builds and their tests; zlib for them (the other codecs are built below)
  mingw-w64 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine64 libz-mingw-w64-dev make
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

install_packages() {
  local missing=() need_wine32= p
  for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
  if [ -n "$want_wine32" ] && ! installed wine32:i386; then need_wine32=1; fi
  if [ ${#missing[@]} -eq 0 ] && [ -z "$need_wine32" ]; then
    echo "install-deps: every package is installed"
    return 0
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
}

# ---- the codecs for the Windows builds

codec_cache=${SW_CODEC_CACHE:-/var/cache/sectorwise/mingw-codecs}
codec_triples=(i686-w64-mingw32 x86_64-w64-mingw32)
codec_sources=(libzstd xz-utils bzip2)
codec_jobs=$(nproc)
[ "$codec_jobs" -gt 6 ] && codec_jobs=6

# apt-get source needs a deb-src entry; one for Debian 12 is added where none is given,
# in the form the machine's own sources take (deb822 .sources, or a one-line .list).
ensure_deb_src() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -Eq '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' "$f" && return 0
  done
  if ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1; then
    cat >/etc/apt/sources.list.d/sectorwise-src.sources <<'SOURCES'
# Debian 12's source packages, from which scripts/install-deps.sh of Sectorwise
# cross-builds the codec libraries of its Windows builds.
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  else
    echo "deb-src http://deb.debian.org/debian bookworm main" >/etc/apt/sources.list.d/sectorwise-src.list
  fi
  echo "install-deps: added a deb-src entry for bookworm"
  apt-get update -qq
}

# The version apt-get source would fetch, from the name of its .dsc.
source_version() {
  apt-get source --print-uris -qq "$1" | sed -n "s/.* $1_\(.*\)\.dsc .*/\1/p" | head -1
}

build_libzstd() {  # SOURCE-DIR TRIPLE PREFIX
  # The static library alone, multi-threaded (zstd's Win32 threads); no dictionary
  # builder, legacy formats or deprecated functions, which Sectorwise does not use.
  make -C "$1/lib" -j"$codec_jobs" libzstd.a-mt CC="$2-gcc-posix" AR="$2-ar" CFLAGS="-O2" \
    ZSTD_LIB_DICTBUILDER=0 ZSTD_LIB_DEPRECATED=0 ZSTD_LEGACY_SUPPORT=0 >/dev/null
  install -m644 "$1/lib/libzstd.a" "$3/lib/"
  install -m644 "$1/lib/zstd.h" "$1/lib/zstd_errors.h" "$3/include/"
}

build_xz_utils() {
  # liblzma alone, static, with Windows' own threads (the multi-threaded encoder).
  (cd "$1" && ./configure -q --host="$2" --prefix="$3" CC="$2-gcc-posix" CFLAGS="-O2" \
    --disable-shared --enable-static --enable-threads=vista --disable-xz --disable-xzdec \
    --disable-lzmadec --disable-lzmainfo --disable-lzma-links --disable-scripts --disable-doc \
    --disable-nls >/dev/null)
  make -C "$1/src/liblzma" -j"$codec_jobs" >/dev/null
  make -C "$1/src/liblzma" install >/dev/null
}

build_bzip2() {
  # The library's seven files (bzlib.h declares its functions for static linking unless
  # BZ_IMPORT is defined), compiled side by side.
  local c objs=() pids=()
  for c in blocksort huffman crctable randtable compress decompress bzlib; do
    "$2-gcc-posix" -O2 -D_FILE_OFFSET_BITS=64 -c "$1/$c.c" -o "$1/$c.o" &
    pids+=($!)
    objs+=("$1/$c.o")
  done
  for c in "${pids[@]}"; do wait "$c"; done
  "$2-ar" rcs "$3/lib/libbz2.a" "${objs[@]}"
  install -m644 "$1/bzlib.h" "$3/include/"
}

build_codecs() {
  ensure_deb_src
  local src version triple prefix stamp todo=() start=$SECONDS
  declare -A versions=()
  for src in "${codec_sources[@]}"; do
    version=$(source_version "$src")
    [ -n "$version" ] || { echo "install-deps: apt-get source finds no $src" >&2; exit 1; }
    versions[$src]=$version
    for triple in "${codec_triples[@]}"; do
      stamp=$codec_cache/$triple/built-$src
      if [ "$(cat "$stamp" 2>/dev/null)" != "$version" ]; then todo+=("$src"); break; fi
    done
  done
  if [ ${#todo[@]} -eq 0 ]; then
    echo "install-deps: the Windows codecs are built (${codec_cache})"
    return 0
  fi
  codec_work=$(mktemp -d /tmp/sw-codecs.XXXXXX)
  trap 'rm -rf "$codec_work"' EXIT
  local work=$codec_work
  (cd "$work" && apt-get source -qq "${todo[@]}" >"$work/source.log" 2>&1) ||
    { cat "$work/source.log" >&2; echo "install-deps: apt-get source ${todo[*]} failed" >&2; exit 1; }
  for src in "${todo[@]}"; do
    version=${versions[$src]}
    for triple in "${codec_triples[@]}"; do
      local t0=$SECONDS
      prefix=$codec_cache/$triple
      mkdir -p "$prefix/include" "$prefix/lib"
      rm -f "$prefix/built-$src"
      # A fresh copy of the sources for each architecture: builds leave their objects.
      rm -rf "$work/build" && cp -a "$work/$src-${version%-*}" "$work/build" 2>/dev/null ||
        cp -a "$(find "$work" -maxdepth 1 -type d -name "$src-*" | head -1)" "$work/build"
      "build_${src//-/_}" "$work/build" "$triple" "$prefix"
      echo "$version" >"$prefix/built-$src"
      echo "install-deps: built $src $version for $triple in $((SECONDS - t0)) s"
    done
  done
  rm -rf "$work"
  trap - EXIT
  echo "install-deps: the Windows codecs built in $((SECONDS - start)) s (${codec_cache})"
}

install_packages
[ "$what" = test ] && build_codecs
exit 0
