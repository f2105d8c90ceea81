#!/usr/bin/env bash
# Mapview against nginx: tiles served per second to many concurrent keep-alive clients on loopback
# (wrk, a fixed time per run), both serving the same tiles, Mapview from a GEMF map and nginx from a
# z/x/y folder of files, in turn in the same run; then the time from Mapview's start to its first
# tile on a map of about 1 GB. Everything listens on 127.0.0.1 only.
#
# Usage: bench/mapview_bench.sh BUILD_DIR SCRATCH [RUNS]   (tools/bench.sh --only mapview runs it)
set -euo pipefail
build=$(realpath "$1") scratch=$(realpath -m "$2") runs=${3:-3}
mapview=$build/mapview/Mapview
gen=$build/bench/mapview_bench
seconds=${MAPVIEW_BENCH_SECONDS:-8}
connections=${MAPVIEW_BENCH_CONNECTIONS:-64}
threads=${MAPVIEW_BENCH_THREADS:-4}
zoom=12 side=64 tilebytes=8000
dir=$scratch/mapview
mkdir -p "$dir"
[ -f "$dir/small/map.gemf" ] || "$gen" "$dir/small" $zoom $side $tilebytes zxy
[ -f "$dir/big/map.gemf" ] || "$gen" "$dir/big" 14 320 10240

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitport() {  # at most 5 s
  for _ in $(seq 1 500); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.01
  done
  return 1
}

cat > "$dir/random.lua" <<LUA
-- Random tiles of the SIDE x SIDE block, under the prefix given in the PREFIX variable.
local prefix = os.getenv("PREFIX")
request = function()
  return wrk.format("GET", prefix .. "$zoom/" .. math.random(0, $((side - 1))) .. "/" .. math.random(0, $((side - 1))))
end
LUA

nport=$(freeport)
user=""
[ "$(id -u)" = 0 ] && user="user root;"
cat > "$dir/nginx.conf" <<CONF
$user
worker_processes auto;
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nport;
    root $dir/small/zxy;
    location / { etag on; }
  }
}
CONF
nginx -c "$dir/nginx.conf" -p "$dir" & npid=$!
mport=$(freeport)
"$mapview" "$dir/small/map.gemf" -t$mport ${MAPVIEW_BENCH_ARGS:-} </dev/null >/dev/null & mpid=$!
trap 'kill $npid $mpid 2>/dev/null || true; wait 2>/dev/null || true' EXIT
waitport $nport && waitport $mport || { echo "a server did not start" >&2; exit 1; }

# Both answer the same bytes for the same tile.
cmp <(curl -s "http://127.0.0.1:$mport/maps/0/$zoom/5/7") <(curl -s "http://127.0.0.1:$nport/$zoom/5/7")

# CPU time (user + system, in clock ticks) used so far by a process and its children's live
# threads: nginx's workers are child processes of its master.
cputicks() {
  local total=0 p
  for p in $1 $(ps --ppid "$1" -o pid= 2>/dev/null); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo $total
}
hz=$(getconf CLK_TCK)
# prefix port pid -> "requests/s CPU-microseconds-per-request"
rate() {
  local c0 c1 out
  c0=$(cputicks "$3")
  out=$(PREFIX=$1 wrk -t$threads -c$connections -d${seconds}s -s "$dir/random.lua" "http://127.0.0.1:$2")
  c1=$(cputicks "$3")
  awk -v c=$((c1 - c0)) -v hz="$hz" '
    /requests in/ {n = $1}
    /Requests\/sec/ {r = $2}
    END {printf "%s %.1f\n", r, (n > 0 ? c / hz * 1e6 / n : 0)}' <<<"$out"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
echo "Mapview against nginx: random tiles of $tilebytes bytes, $connections keep-alive connections, $threads wrk threads, ${seconds}s per run"
echo "(the two take turns, in the other order every other run; CPU is each server's user + system time per request)"
printf '%-6s %14s %14s %8s %16s %16s\n' run "Mapview req/s" "nginx req/s" ratio "Mapview CPU us" "nginx CPU us"
ratios=() mcpus=() ncpus=()
for r in $(seq 1 "$runs"); do
  if [ $((r % 2)) = 1 ]; then
    read -r m mc < <(rate /maps/0/ $mport $mpid)
    read -r n nc < <(rate / $nport $npid)
  else
    read -r n nc < <(rate / $nport $npid)
    read -r m mc < <(rate /maps/0/ $mport $mpid)
  fi
  ratio=$(awk -v m="$m" -v n="$n" 'BEGIN {printf "%.2f", m / n}')
  ratios+=("$ratio") mcpus+=("$mc") ncpus+=("$nc")
  printf '%-6s %14s %14s %8s %16s %16s\n' "$r" "$m" "$n" "$ratio" "$mc" "$nc"
done
printf '%-6s %14s %14s %8s %16s %16s\n' median "" "" "$(printf '%s\n' "${ratios[@]}" | median)" \
  "$(printf '%s\n' "${mcpus[@]}" | median)" "$(printf '%s\n' "${ncpus[@]}" | median)"

kill $mpid; wait $mpid 2>/dev/null || true

# The same tiles from a database and an archive (converted by gemf convert), served from the file
# through its index and readers: requests per second and CPU per request, one server at a time.
gemf=$build/gemf/gemf
echo "Mapview from other containers: the same random tiles, the same wrk load"
printf '%-10s %14s %16s\n' container "req/s (median)" "CPU us (median)"
for kind in mbtiles pmtiles; do
  [ -f "$dir/small/map.$kind" ] || "$gemf" convert "$dir/small/map.gemf" "$dir/small/map.$kind" >/dev/null
  cport=$(freeport)
  "$mapview" "$dir/small/map.$kind" -t$cport </dev/null >/dev/null & cpid=$!
  waitport $cport || { echo "Mapview did not start on map.$kind" >&2; exit 1; }
  cmp <(curl -s "http://127.0.0.1:$cport/maps/0/$zoom/5/7") <(curl -s "http://127.0.0.1:$nport/$zoom/5/7")
  rates=() cpus=()
  for r in $(seq 1 "$runs"); do
    read -r m mc < <(rate /maps/0/ $cport $cpid)
    rates+=("$m") cpus+=("$mc")
  done
  printf '%-10s %14s %16s\n' "$kind" "$(printf '%s\n' "${rates[@]}" | median)" \
    "$(printf '%s\n' "${cpus[@]}" | median)"
  kill $cpid; wait $cpid 2>/dev/null || true
done

size=$(stat -c %s "$dir/big/map.gemf")
echo "Time from start to the first tile, map of $size bytes (320 x 320 tiles of 10 KB; page cache warm):"
for r in $(seq 1 "$runs"); do
  port=$(freeport)
  t0=$(date +%s%N)
  "$mapview" "$dir/big/map.gemf" -t$port </dev/null >/dev/null & bpid=$!
  ok=0
  for _ in $(seq 1 2000); do  # at most about 10 s
    if [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/maps/0/14/300/300")" = 200 ]; then ok=1; break; fi
    sleep 0.005
  done
  t1=$(date +%s%N)
  kill $bpid; wait $bpid 2>/dev/null || true
  [ $ok = 1 ] && echo "  run $r: $(( (t1 - t0) / 1000000 )) ms" || echo "  run $r: no tile within 10 s"
done
# The same map as an MBTiles database: its tiles are listed into the index before the first answer.
[ -f "$dir/big/map.mbtiles" ] || "$gemf" convert "$dir/big/map.gemf" "$dir/big/map.mbtiles" >/dev/null
echo "Time from start to the first tile, the same map as MBTiles ($(stat -c %s "$dir/big/map.mbtiles") bytes):"
for r in $(seq 1 "$runs"); do
  port=$(freeport)
  t0=$(date +%s%N)
  "$mapview" "$dir/big/map.mbtiles" -t$port </dev/null >/dev/null & bpid=$!
  ok=0
  for _ in $(seq 1 2000); do  # at most about 10 s
    if [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/maps/0/14/300/300")" = 200 ]; then ok=1; break; fi
    sleep 0.005
  done
  t1=$(date +%s%N)
  kill $bpid; wait $bpid 2>/dev/null || true
  [ $ok = 1 ] && echo "  run $r: $(( (t1 - t0) / 1000000 )) ms" || echo "  run $r: no tile within 10 s"
done
