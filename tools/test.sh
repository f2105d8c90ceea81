#!/usr/bin/env bash
# Builds and runs the whole test suite. With --sanitize the build uses AddressSanitizer and
# UndefinedBehaviorSanitizer (folder build-asan), otherwise a normal optimised build (folder build).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
dir=build; flags=()
if [ "${1:-}" = "--sanitize" ]; then dir=build-asan; flags=(-DMAPMELD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug); fi
cmake -S . -B "$dir" -G Ninja -DMAPMELD_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$dir"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" </dev/null
