#!/usr/bin/env bash
# The whole job on sample maps: builds the programs, generates two overlapping GEMF maps and one
# sqlitedb tile database in samples/out, combines them with Mapmeld and inspects the result with
# Mapsift, then does the same with gemf (combine, info).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build -G Ninja -DMAPMELD_WERROR=ON >/dev/null
cmake --build build --target Mapmeld Mapsift gemf makesamples
mkdir -p samples/out
build/tools/makesamples samples/out
cd samples/out
echo "== Mapmeld north.gemf south.gemf harbour.sqlitedb -ocombined.gemf -aDemo -p"
../../build/combiner/Mapmeld north.gemf south.gemf harbour.sqlitedb -ocombined.gemf -aDemo -p </dev/null
echo
echo "== Mapsift combined.gemf -p"
../../build/inspector/Mapsift combined.gemf -p </dev/null
echo
echo "== gemf combine north.gemf south.gemf harbour.sqlitedb -o gemf-combined.gemf -f"
../../build/gemf/gemf combine north.gemf south.gemf harbour.sqlitedb -o gemf-combined.gemf -f
echo
echo "== gemf info gemf-combined.gemf"
../../build/gemf/gemf info gemf-combined.gemf
