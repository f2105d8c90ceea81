#!/usr/bin/env bash
# Makes sure the Debian packages the build and the tests need are installed (gdal-bin writes the
# MBTiles files that the tests convert): installs the missing ones when run as root, otherwise
# names them and stops. Usage: tools/deps.sh [extra packages...]
set -euo pipefail
# Mapview: Boost.Beast for HTTP (cpp-httplib is the tests' client), Leaflet built into its page,
# headless Chromium for the page's test, fonts for the page's text in that browser; the tests read
# its JSON with nlohmann-json and its screenshots with libspng.
# MBTiles tests: GDAL writes real MBTiles databases. Imaging tests: Pillow (python3-pil) makes
# and reads their images and composites them.
# gemf: CLI11 parses its command line, nlohmann-json writes `gemf info --json`.
# PMTiles: zlib and zstd for directories, nlohmann-json for metadata, OpenSSL's libcrypto for the
# tiles' SHA-256; the tests read archives with the npm package pmtiles under nodejs (and npm, which
# some builds of nodejs bring along).
need=(cmake ninja-build g++ libgtest-dev libgmock-dev libsqlite3-dev sqlite3 gdal-bin pkg-config
      libboost-dev libcpp-httplib-dev libjs-leaflet chromium fonts-dejavu-core nlohmann-json3-dev
      libspng-dev libturbojpeg0-dev libwebp-dev zlib1g-dev libzstd-dev libssl-dev nodejs libcli11-dev
      python3-pil "$@")
command -v npm >/dev/null 2>&1 || need+=(npm)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "Missing Debian packages; install them with:" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
