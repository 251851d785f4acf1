#!/usr/bin/env bash
# The whole relay on loopback: a small local web service, zedod with TLS off under the
# domain "localhost", and a tunnel client that forwards demo.localhost to the service.
# Stops with Ctrl-C (or after DEMO_SECONDS seconds when that is set).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
build=${ZEDOD_DEMO_BUILD:-build-demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEDOD_TESTS=OFF -DZEDOD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target zedod zedod-client

http_port=${DEMO_HTTP_PORT:-8080}
control_port=${DEMO_CONTROL_PORT:-7000}
local_port=${DEMO_LOCAL_PORT:-8090}
site=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$site"
}
trap cleanup EXIT INT TERM

cat >"$site/index.html" <<'HTML'
<!doctype html><title>local service</title><h1>Hello from the local service</h1>
<p>This page travelled through the zedod relay.</p>
HTML
python3 -m http.server "$local_port" --bind 127.0.0.1 -d "$site" >/dev/null 2>&1 &
pids+=($!)
# The first request through the tunnel should find the local service up.
for _ in $(seq 50); do
  curl -fs "http://127.0.0.1:$local_port/" >/dev/null && break
  sleep 0.1
done

"$build/zedod" --tls=off --domain localhost --allow-anonymous \
  --control-addr "127.0.0.1:$control_port" --http-addr "127.0.0.1:$http_port" &
pids+=($!)
for _ in $(seq 50); do
  curl -fs -H 'Host: localhost' "http://127.0.0.1:$http_port/healthz" >/dev/null && break
  sleep 0.1
done

"$build/zedod-client" --server "127.0.0.1:$control_port" --local "127.0.0.1:$local_port" \
  --subdomain demo &
pids+=($!)
for _ in $(seq 50); do
  curl -fs --resolve "demo.localhost:$http_port:127.0.0.1" "http://demo.localhost:$http_port/" >/dev/null && break
  sleep 0.1
done

url="http://demo.localhost:$http_port/"
echo
echo "public URL: $url"
echo "status page: http://localhost:$http_port/"
echo "\$ curl $url"
curl -s --resolve "demo.localhost:$http_port:127.0.0.1" "$url"
echo
if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
else
  echo "(Ctrl-C stops the demo)"
  wait
fi
