#!/usr/bin/env bash
# The benchmark suite in one command: builds the programs and benchmarks (Release, in build-bench, or
# the folder named by BENCH_BUILD), makes the large inputs once into the scratch folder (default
# scratch/ beside this repository's files, reused by later runs), runs every job against its floor
# and prints the table of median times, ratios and peak memory; then the micro-benchmarks.
#
# Usage: tools/bench.sh [--scratch DIR] [--runs N] [--only WORD]
#   (the options are those of bench/suite_bench.cc; --micro-only skips the suite)
#   --only mapview runs bench/mapview_bench.sh alone: Mapview against nginx with wrk, and the time to
#   the first tile of a 1 GB map.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tools/deps.sh libbenchmark-dev
dir=${BENCH_BUILD:-build-bench}
scratch=$root/scratch
args=()
micro=1 suite=1
while [ $# -gt 0 ]; do
  case "$1" in
    --scratch) scratch=$2; args+=(--scratch "$2"); shift 2 ;;
    --micro-only) suite=0; shift ;;
    --no-micro) micro=0; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
case " ${args[*]:-} " in *" --scratch "*) ;; *) args+=(--scratch "$scratch") ;; esac

mapview=0 runs=3
for ((i = 0; i < ${#args[@]}; i++)); do
  [ "${args[i]}" = --only ] && [ "${args[i + 1]:-}" = mapview ] && mapview=1
  [ "${args[i]}" = --runs ] && runs=${args[i + 1]:-3}
done
[ "$mapview" = 1 ] && tools/deps.sh wrk nginx curl python3

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAPMELD_BENCH=ON -DMAPMELD_TESTS=OFF >/dev/null
cmake --build "$dir" >/dev/null

if [ "$mapview" = 1 ]; then
  mkdir -p "$scratch"
  exec bench/mapview_bench.sh "$dir" "$scratch" "$runs"
fi
if [ "$suite" = 1 ]; then
  mkdir -p "$scratch"
  # Inputs about 6 GB, outputs and copies about 15 GB more while the suite runs.
  avail=$(df -Pk "$scratch" | awk 'NR==2 {print $4}')
  if [ "$avail" -lt $((24 * 1024 * 1024)) ]; then
    echo "warning: $scratch has $((avail / 1024 / 1024)) GB free; the suite needs about 22 GB" >&2
  fi
  "$dir/bench/suite_bench" "${args[@]}"
fi
if [ "$micro" = 1 ]; then
  echo
  "$dir/bench/micro_bench" --benchmark_min_time=0.3
  echo
  # Blending and overviews against their codec floor, on one core: the one idlest over a second
  # (others may be busy on a shared machine); repetitions interleaved at random so that a change in
  # the machine's load falls on both alike.
  idlest=$({ grep '^cpu[0-9]' /proc/stat; sleep 1; grep '^cpu[0-9]' /proc/stat; } |
    awk '{ id = $5 + $6; if ($1 in first) { d = id - first[$1]; if (d > best) { best = d; c = $1 } }
           else first[$1] = id } END { sub("cpu", "", c); print (c == "" ? 0 : c) }')
  echo "imaging_bench on core $idlest"
  taskset -c "$idlest" "$dir/bench/imaging_bench" --benchmark_min_time=0.5 --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
fi
