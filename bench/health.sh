#!/usr/bin/env bash
# /health throughput of the helper beside nginx answering the same fixed body with the same number
# of workers: wrk over HTTP/1.1 keep-alive and h2load over HTTP/2 prior knowledge, several rounds
# each, medians and ratios printed at the end. Loopback only; every run is bounded in time.
#   bench/health.sh [workers] [rounds] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
workers=${1:-2}
rounds=${2:-5}
secs=${3:-5}
conns=64

bash scripts/install-deps.sh
if ! command -v nginx >/dev/null || ! command -v h2load >/dev/null; then
  apt-get install -y -qq nginx-light nghttp2-client >/dev/null
fi
bash scripts/build.sh >/dev/null

tmp=$(mktemp -d)
trap 'exec 9>&-; kill $(jobs -p) 2>/dev/null || true; nginx -p "$tmp" -c "$tmp/nginx.conf" -s stop 2>/dev/null || true; rm -rf "$tmp"' EXIT

hport=18080; n1port=18081; n2port=18082
cat > "$tmp/config.toml" <<TOML
[server]
bind = "127.0.0.1:$hport"
max_upload_mb = 100
max_folder_mb = 100
request_timeout_seconds = 60
body_receive_timeout_seconds = 60
[cgp]
base_url = "http://127.0.0.1:9"
username = "bench"
password = "bench"
[policy]
upload_denylist = []
collision = "reject"
[rate_limit]
per_ip_per_minute = 60
per_ip_per_day = 1000
global_per_minute = 600
[logging]
dir = "$tmp/logs"
level = "info"
[sweeper]
enabled = false
state_path = "$tmp/state.txt"
TOML

body='{"service":"ovaro-gateway-helper","status":"ok"}'
cat > "$tmp/nginx.conf" <<NGINX
worker_processes $workers;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/body;
  server {
    listen 127.0.0.1:$n1port;
    location = /health { default_type application/json; return 200 '$body'; }
  }
  server {
    listen 127.0.0.1:$n2port http2;
    location = /health { default_type application/json; return 200 '$body'; }
  }
}
NGINX
nginx -p "$tmp" -c "$tmp/nginx.conf"

# The helper ends when its standard input ends: this script holds a pipe open until it exits.
mkfifo "$tmp/stdin"
OVARO_GATEWAY_CONFIG="$tmp/config.toml" OVARO_GATEWAY_WORKER_THREADS=$workers \
  build/ovaro-gateway-helper <"$tmp/stdin" >/dev/null 2>"$tmp/helper.err" &
exec 9>"$tmp/stdin"
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$hport/health" >/dev/null && break; sleep 0.1; done

wrk_rps() { wrk -t"$workers" -c$conns -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
h2_rps() {
  h2load -t"$workers" -c$conns -m10 -D"$secs" "$1" 2>/dev/null | awk '/^finished in/ {for (i=1;i<=NF;i++) if ($i ~ /req\/s/) print $(i-1)}'
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

declare -A runs
for r in $(seq "$rounds"); do
  runs[h1_helper]+="$(wrk_rps "http://127.0.0.1:$hport/health") "
  runs[h1_nginx]+="$(wrk_rps "http://127.0.0.1:$n1port/health") "
  runs[h2_helper]+="$(h2_rps "http://127.0.0.1:$hport/health") "
  runs[h2_nginx]+="$(h2_rps "http://127.0.0.1:$n2port/health") "
done

printf '%-10s %14s %14s %8s\n' protocol helper_rps nginx_rps ratio
for p in h1 h2; do
  h=$(tr ' ' '\n' <<<"${runs[${p}_helper]}" | grep . | median)
  n=$(tr ' ' '\n' <<<"${runs[${p}_nginx]}" | grep . | median)
  printf '%-10s %14.0f %14.0f %8.2f\n' "$p" "$h" "$n" "$(awk -v a="$h" -v b="$n" 'BEGIN {print a/b}')"
done
