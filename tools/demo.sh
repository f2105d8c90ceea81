#!/usr/bin/env bash
# The whole job on sample maps: builds the programs, generates two overlapping GEMF maps and one
# sqlitedb tile database in samples/out, combines them with Mapmeld and inspects the result with
# Mapsift.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build -G Ninja -DMAPMELD_WERROR=ON >/dev/null
cmake --build build --target Mapmeld Mapsift makesamples
mkdir -p samples/out
build/tools/makesamples samples/out
cd samples/out
echo "== Mapmeld north.gemf south.gemf harbour.sqlitedb -ocombined.gemf -aDemo -p"
../../build/combiner/Mapmeld north.gemf south.gemf harbour.sqlitedb -ocombined.gemf -aDemo -p </dev/null
echo
echo "== Mapsift combined.gemf -p"
../../build/inspector/Mapsift combined.gemf -p </dev/null
