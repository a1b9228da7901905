#!/usr/bin/env bash
# Builds the Debian package: a Release tree in build-pkg/, configured for /usr with
# Debian's hardening flags, packed by CPack's DEB generator, then checked by lintian.
#
#   scripts/package.sh        writes build-pkg/sectorwise_<version>_<arch>.deb
#
# Fails when the build fails or lintian reports an error; lintian's warnings and notes
# are printed.
set -euo pipefail
cd "$(dirname "$0")/.."

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DSW_BUILD_WINDOW=ON -DSW_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build build-pkg -j2

rm -f build-pkg/sectorwise_*.deb
(cd build-pkg && cpack -G DEB >/dev/null)
deb=$(ls build-pkg/sectorwise_*.deb)
echo "package: $deb"
lintian --allow-root --fail-on error --display-info "$deb"
echo "lintian: no errors"
