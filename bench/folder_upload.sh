#!/usr/bin/env bash
# The drop-folder upload against the storage fake, through bench/stream_bench.py: a 1 GiB PUT
# through "/upload" over HTTP/1.1 and h2c, beside curl sending the same bytes straight to the fake
# (goal: helper memory growth under 32 MiB, throughput at least 0.8 of the direct one). Prints one
# JSON line per protocol (medians over the rounds), then a verdict.
#   bench/folder_upload.sh [rounds] [size]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
size=${2:-1GiB}
bash scripts/install-deps.sh >/dev/null
bash scripts/build.sh >/dev/null

out=$(mktemp)
trap 'rm -f "$out"' EXIT
bench/stream_bench.py --rounds "$rounds" upload --method PUT --bytes "$size" \
  --folder '~bench@example.test/Drop=<key>{key}</key><uploadEnabled>1</uploadEnabled>' \
  '/upload/~bench@example.test/Drop/pwd/{key}/big.bin' | tee "$out"
/usr/bin/python3 bench/verdict.py "$out"
