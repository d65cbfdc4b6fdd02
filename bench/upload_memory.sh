#!/usr/bin/env bash
# Streams a 1 GiB request body into a route that reads and discards it, over HTTP/1.1 and over
# HTTP/2 prior knowledge, and reports the server's resident-memory growth (peak minus the resident
# size before the upload). Each protocol gets a fresh server process.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh >/dev/null
size=$((1024 * 1024 * 1024))
port=18090
for proto in --http1.1 --http2-prior-knowledge; do
  build/body_sink $port &
  pid=$!
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port/memory" >/dev/null && break; sleep 0.1; done
  before=$(curl -s "http://127.0.0.1:$port/memory" | sed 's/.*"rss_kb":\([0-9]*\).*/\1/')
  result=$(head -c $size /dev/zero | curl -s $proto -T - -H 'Content-Type: application/octet-stream' \
    "http://127.0.0.1:$port/sink/x")
  peak=$(curl -s "http://127.0.0.1:$port/memory" | sed 's/.*"hwm_kb":\([0-9]*\).*/\1/')
  kill $pid; wait $pid 2>/dev/null || true
  printf '%-26s body=%s rss_before=%s KiB peak=%s KiB growth=%s KiB\n' "$proto" "$result" "$before" "$peak" \
    $((peak - before))
done
