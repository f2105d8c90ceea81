#!/usr/bin/env bash
# Builds and runs the libFuzzer targets (fuzz/*_fuzz.cc) with their seed corpus (fuzz/corpus).
#
#   tools/fuzz.sh build                       configure and build the targets with clang
#   tools/fuzz.sh smoke [SECONDS]             each target over its seeds, then SECONDS (default 5)
#                                             of fuzzing; fails on the first finding
#   tools/fuzz.sh run SECONDS [TARGET[:N]...] fuzz the targets (default: all) at the same time for
#                                             SECONDS each, N processes for a target (default 1)
#
# The build folder is $FUZZ_BUILD (default build-fuzz). Units found while fuzzing, findings
# (crash-*, timeout-*, oom-*, leak-*; slow-unit-* are kept but do not fail) and logs go to
# $FUZZ_BUILD/fuzz-out/TARGET, never into fuzz/corpus.
# Every target reads an empty standard input: the fatal paths' Enter waits never block.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${FUZZ_BUILD:-build-fuzz}")
root=$(pwd)
targets=(header inspect rangebuilder rerange merge tiledb pmtiles imaging verify selection)

# A large tile grid must take the programs' allocation failure paths, not the fuzzer's memory limit;
# UBSan reports must end the run like a crash.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:max_allocation_size_mb=64:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

corpus() {
  case "$1" in
    tiledb | pmtiles | imaging | selection) echo "$root/fuzz/corpus/$1" ;;
    *) echo "$root/fuzz/corpus/gemf" ;;
  esac
}
# PMTiles archives written here keep their tile data from byte 16384 on: their inputs may be longer.
flags() {
  local len=16384
  [ "$1" = pmtiles ] && len=40000
  echo "-close_fd_mask=1 -timeout=20 -rss_limit_mb=2048 -max_len=$len -print_final_stats=1"
}

build() {
  tools/deps.sh clang libclang-rt-14-dev
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DMAPMELD_FUZZ=ON -DMAPMELD_TESTS=OFF >/dev/null
  cmake --build "$build" --target "${targets[@]/%/_fuzz}"
}

# Runs one target: fuzz SECONDS target workers
fuzz() {
  local secs=$1 t=$2 n=$3 out="$build/fuzz-out/$2"
  mkdir -p "$out/corpus" "$out/findings"
  local par=()
  [ "$n" -gt 1 ] && par=(-jobs="$n" -workers="$n")
  # shellcheck disable=SC2046
  (cd "$out" && "$build/fuzz/${t}_fuzz" $(flags "$t") -max_total_time="$secs" \
      -artifact_prefix=findings/ "${par[@]}" corpus "$(corpus "$t")" </dev/null >log 2>&1)
}

summary() {
  local t=$1 out="$build/fuzz-out/$1"
  local runs
  # With several processes each has its own log (which the main log repeats): count those.
  local logs=("$out"/log)
  compgen -G "$out/fuzz-*.log" >/dev/null && logs=("$out"/fuzz-*.log)
  runs=$(cat "${logs[@]}" 2>/dev/null | sed -n 's/^stat::number_of_executed_units: *//p' |
    awk '{s += $1} END {print s + 0}')
  # Slow units (one input that took more than 10 s) are kept for a look but are no failure.
  local found slow
  found=$(find "$out/findings" -type f ! -name 'slow-unit-*' | wc -l)
  slow=$(find "$out/findings" -type f -name 'slow-unit-*' | wc -l)
  echo "$t: $runs executions, $found findings, $slow slow units"
  [ "$found" -eq 0 ]
}

case "${1:-}" in
  build) build ;;
  smoke)
    secs=${2:-5}
    build
    failed=0
    for t in "${targets[@]}"; do
      rm -rf "$build/fuzz-out/$t"
      if ! fuzz "$secs" "$t" 1; then failed=1; tail -40 "$build/fuzz-out/$t/log"; fi
      summary "$t" || failed=1
    done
    [ $failed -eq 0 ] && echo "fuzz smoke: ${#targets[@]} targets, no finding" || echo "fuzz smoke: FAILED"
    exit $failed
    ;;
  run)
    secs=${2:?seconds}
    shift 2
    [ $# -eq 0 ] && set -- "${targets[@]}"
    build
    pids=()
    for arg in "$@"; do
      t=${arg%%:*}
      n=1
      [ "$arg" != "$t" ] && n=${arg#*:}
      fuzz "$secs" "$t" "$n" &
      pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || true; done
    failed=0
    for arg in "$@"; do summary "${arg%%:*}" || failed=1; done
    exit $failed
    ;;
  *)
    sed -n '2,13p' "$0"
    exit 2
    ;;
esac
