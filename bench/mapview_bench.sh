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
"$mapview" "$dir/small/map.gemf" -t$mport </dev/null >/dev/null & mpid=$!
trap 'kill $npid $mpid 2>/dev/null || true; wait 2>/dev/null || true' EXIT
waitport $nport && waitport $mport || { echo "a server did not start" >&2; exit 1; }

# Both answer the same bytes for the same tile.
cmp <(curl -s "http://127.0.0.1:$mport/maps/0/$zoom/5/7") <(curl -s "http://127.0.0.1:$nport/$zoom/5/7")

rate() {  # prefix port -> requests per second
  PREFIX=$1 wrk -t$threads -c$connections -d${seconds}s --latency -s "$dir/random.lua" "http://127.0.0.1:$2" \
    | awk '/Requests\/sec/ {print $2}'
}
echo "Mapview against nginx: random tiles of $tilebytes bytes, $connections keep-alive connections, $threads wrk threads, ${seconds}s per run"
printf '%-6s %14s %14s %8s\n' run "Mapview req/s" "nginx req/s" ratio
for r in $(seq 1 "$runs"); do
  m=$(rate /maps/0/ $mport)
  n=$(rate / $nport)
  printf '%-6s %14s %14s %8s\n' "$r" "$m" "$n" "$(awk -v m="$m" -v n="$n" 'BEGIN {printf "%.2f", m / n}')"
done

kill $mpid; wait $mpid 2>/dev/null || true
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
