#!/usr/bin/env bash
# Builds the Debian package: a Release build in build-package/ (or PACKAGE_BUILD) without the
# tests, with Debian's hardening flags, then "cpack -G DEB" there. The last line printed is the
# path of the .deb.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh dpkg-dev file
dir=${PACKAGE_BUILD:-build-package}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS: the preprocessor flags (_FORTIFY_SOURCE) go in with the compiler's.
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
rm -rf "$dir/CMakeCache.txt"  # the flags are read only when the cache is made
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAPMELD_TESTS=OFF -DMAPMELD_WERROR=ON \
  >/dev/null
cmake --build "$dir" >/dev/null
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$PWD/$dir"/*.deb
