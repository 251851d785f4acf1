#!/usr/bin/env bash
# End-to-end load figures on loopback, all in one run so the ratios compare like with like:
#   - an origin web service (nginx serving static files: a 64-byte body and a 100 MiB body);
#   - nginx proxying the origin directly (keep-alive upstream connections);
#   - zedod with zedod-client forwarding a tunnel to the same origin;
#   - for the 100 MiB body only, socat as a bare byte copier, one hop and two hops in a chain:
#     what moving the body through one or two extra processes costs on this host at best.
# It prints wrk's requests/s and p50/p99 latency for small responses (64 connections, 2 threads,
# 10 s), MB/s for the 100 MiB body, where the CPU went during the zedod run, the relay's resident
# memory with 1 and with 1,000 idle tunnels, and the time to connect 1,000 tunnels.
#
# Needs nginx, wrk, curl and socat: ZEDOD_BENCH_DEPS=1 scripts/bootstrap.sh installs them.
# Knobs: BENCH_SECONDS (wrk duration, default 10), BENCH_CONNS (64), BENCH_TUNNELS (1000),
# BENCH_CLIENT_THREADS (zedod-client I/O threads, default 1), BENCH_BUILD (build folder).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${BENCH_SECONDS:-10}
conns=${BENCH_CONNS:-64}
ntunnels=${BENCH_TUNNELS:-1000}
client_threads=${BENCH_CLIENT_THREADS:-1}
build=${BENCH_BUILD:-build-rel}
origin_port=18181
nginx_port=18182
relay_http=18180
relay_control=18170
socat_port1=18183
socat_port2=18184
token=bench-token

for tool in nginx wrk curl socat; do
  command -v "$tool" >/dev/null || {
    echo "e2e_bench: $tool is missing (run: ZEDOD_BENCH_DEPS=1 scripts/bootstrap.sh)" >&2
    exit 1
  }
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEDOD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target zedod zedod-client >/dev/null

# Each relay connection and each tunnel takes a descriptor on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/site" "$work/tmp"
head -c 63 /dev/zero | tr '\0' 'x' >"$work/site/small"
echo >>"$work/site/small"
head -c $((100 * 1024 * 1024)) /dev/zero >"$work/site/big"
chmod -R a+rX "$work"

cat >"$work/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  keepalive_requests 1000000;
  sendfile on;
  default_type application/octet-stream;
  # The origin service.
  server {
    listen 127.0.0.1:$origin_port;
    root $work/site;
  }
  # Direct reverse proxying of the origin: the reference for the relay's figures.
  upstream origin {
    server 127.0.0.1:$origin_port;
    keepalive 128;
  }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      # Stream big bodies instead of spooling them to disk.
      proxy_max_temp_file_size 0;
    }
  }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)

start_relay() {
  "$build/zedod" --tls=off --https-addr off --domain localhost --token "$token" --max-tunnels 100000 \
    --log warn --control-addr "127.0.0.1:$relay_control" --http-addr "127.0.0.1:$relay_http" &
  relay_pid=$!
  pids+=($relay_pid)
  for _ in $(seq 100); do
    curl -fs -H 'Host: localhost' "http://127.0.0.1:$relay_http/healthz" >/dev/null && return 0
    sleep 0.05
  done
  echo "e2e_bench: the relay did not come up" >&2
  exit 1
}

wait_http() { # url [host]
  for _ in $(seq 100); do
    curl -fs -o /dev/null -H "Host: ${2:-localhost}" "$1" && return 0
    sleep 0.05
  done
  echo "e2e_bench: $1 does not answer" >&2
  exit 1
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { # summed user+system ticks of the given pids
  local t=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$t"
}

start_relay
"$build/zedod-client" --server "127.0.0.1:$relay_control" --token "$token" --subdomain bench \
  --local "127.0.0.1:$origin_port" --quiet --threads "$client_threads" &
client_pid=$!
pids+=($client_pid)
wait_http "http://127.0.0.1:$origin_port/small"
wait_http "http://127.0.0.1:$nginx_port/small"
wait_http "http://127.0.0.1:$relay_http/small" bench.localhost

run_wrk() { # name url [host]
  local out
  out=$(wrk -t2 -c"$conns" -d"${seconds}s" --latency ${3:+-H "Host: $3"} "$2")
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-22s %12s req/s   p50 %-9s p99 %-9s\n' "$1" "$rps" "$p50" "$p99"
  eval "${1//[^a-z]/_}_rps=$rps ${1//[^a-z]/_}_p50=$p50 ${1//[^a-z]/_}_p99=$p99"
}

to_us() { # wrk latency (e.g. 812.00us, 1.20ms, 2.01s) in microseconds
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else if (v ~ /s$/) print n * 1000000; else print n
  }'
}

echo "== small responses: wrk -t2 -c$conns -d${seconds}s, 64-byte body"
run_wrk origin "http://127.0.0.1:$origin_port/small"
run_wrk nginx "http://127.0.0.1:$nginx_port/small"
nginx_workers=$(pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ' ')
before_relay=$(cpu_ticks "$relay_pid")
before_client=$(cpu_ticks "$client_pid")
# shellcheck disable=SC2086
before_nginx=$(cpu_ticks $nginx_workers)
run_wrk zedod "http://127.0.0.1:$relay_http/small" bench.localhost
after_relay=$(cpu_ticks "$relay_pid")
after_client=$(cpu_ticks "$client_pid")
# shellcheck disable=SC2086
after_nginx=$(cpu_ticks $nginx_workers)
hz=$(getconf CLK_TCK)
awk -v r=$((after_relay - before_relay)) -v c=$((after_client - before_client)) \
  -v n=$((after_nginx - before_nginx)) -v hz="$hz" -v s="$seconds" 'BEGIN {
  printf "CPU during the zedod run (cores busy of 2): zedod %.2f, zedod-client %.2f, origin nginx %.2f, rest (wrk) %.2f\n",
    r / hz / s, c / hz / s, n / hz / s, 2 - (r + c + n) / hz / s
}'
awk -v z="$zedod_rps" -v n="$nginx_rps" -v zp="$(to_us "$zedod_p99")" -v np="$(to_us "$nginx_p99")" 'BEGIN {
  printf "ratio zedod/nginx: throughput %.2fx (goal >= 0.5x), p99 latency %.2fx (goal <= 2x)\n", z / n, zp / np
}'

echo
echo "== 100 MiB response (best of 3, curl)"
bulk() { # url [host] -> MB/s
  local best=0 v
  for _ in 1 2 3; do
    v=$(curl -s -o /dev/null -w '%{speed_download}' -H "Host: ${2:-localhost}" "$1")
    best=$(awk -v a="$best" -v b="$v" 'BEGIN {print (b > a) ? b : a}')
  done
  awk -v b="$best" 'BEGIN {printf "%.0f", b / 1e6}'
}
origin_mb=$(bulk "http://127.0.0.1:$origin_port/big")
nginx_mb=$(bulk "http://127.0.0.1:$nginx_port/big")
zedod_mb=$(bulk "http://127.0.0.1:$relay_http/big" bench.localhost)
# Bare copiers (128 KiB reads and writes, no parsing): one in front of the origin, and a
# second in front of the first, the shape of the tunnel's two hops.
socat -b 131072 "TCP-LISTEN:$socat_port1,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$origin_port" &
pids+=($!)
socat -b 131072 "TCP-LISTEN:$socat_port2,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$socat_port1" &
pids+=($!)
wait_http "http://127.0.0.1:$socat_port2/small"
socat1_mb=$(bulk "http://127.0.0.1:$socat_port1/big")
socat2_mb=$(bulk "http://127.0.0.1:$socat_port2/big")
printf '%-22s %8s MB/s\n' origin "$origin_mb" nginx "$nginx_mb" zedod "$zedod_mb" \
  "socat, one hop" "$socat1_mb" "socat, two hops" "$socat2_mb"
awk -v z="$zedod_mb" -v n="$nginx_mb" -v s="$socat2_mb" 'BEGIN {
  printf "ratio zedod/nginx: %.2fx (goals: >= 1000 MB/s and >= 2x)\n", z / n
  printf "ratio zedod/socat two hops: %.2fx\n", z / s
}'

echo
echo "== relay memory and connect time (a fresh relay, TLS off)"
kill "$client_pid" "$relay_pid" 2>/dev/null || true
wait "$client_pid" "$relay_pid" 2>/dev/null || true
start_relay
"$build/zedod-client" --server "127.0.0.1:$relay_control" --token "$token" --subdomain one \
  --local "127.0.0.1:$origin_port" --quiet &
pids+=($!)
wait_http "http://127.0.0.1:$relay_http/small" one.localhost
sleep 0.5
rss1=$(rss_kib "$relay_pid")
"$build/zedod-client" --server "127.0.0.1:$relay_control" --token "$token" \
  --local "127.0.0.1:$origin_port" --quiet --sessions "$ntunnels" >"$work/many.out" &
many_pid=$!
pids+=($many_pid)
for _ in $(seq 600); do
  grep -q '^sessions up:' "$work/many.out" && break
  kill -0 "$many_pid" 2>/dev/null || break
  sleep 0.05
done
up=$(grep '^sessions up:' "$work/many.out" || true)
[ -n "$up" ] || {
  echo "e2e_bench: the $ntunnels tunnels did not all come up" >&2
  exit 1
}
sleep 1
rssn=$(rss_kib "$relay_pid")
echo "connect $ntunnels tunnels: ${up#sessions up: }"
echo "relay RSS with 1 tunnel: ${rss1} KiB; with $((ntunnels + 1)) tunnels: ${rssn} KiB"
awk -v a="$rss1" -v b="$rssn" -v n="$ntunnels" 'BEGIN {
  printf "per idle tunnel: %.1f KiB (goal <= 16 KiB)\n", (b - a) / n
}'
