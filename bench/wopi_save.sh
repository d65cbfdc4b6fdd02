#!/usr/bin/env bash
# WOPI saves and reads against the storage fake, through bench/stream_bench.py:
#   PutFile of 1 GiB through "/wopi" and "/wopi-in", over HTTP/1.1 and h2c, beside curl sending the
#   same bytes straight to the fake (goal: helper memory growth under 32 MiB, throughput at least
#   0.8 of the direct one), and GetFile of a 64 MiB document (goal: peak growth at most 2.5 times
#   its size). Prints one JSON line per route and protocol (medians over the rounds), then a verdict.
#   bench/wopi_save.sh [rounds] [upload size] [download size]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
up=${2:-1GiB}
down=${3:-64MiB}
bash scripts/install-deps.sh >/dev/null
bash scripts/build.sh >/dev/null

account='~bench@example.test'
file_attrs='<key>{key}</key><wopiEdit>1</wopiEdit>'
folder_attrs='<key>{key}</key><uploadEnabled>1</uploadEnabled>'
out=$(mktemp)
trap 'rm -f "$out"' EXIT

run() { bench/stream_bench.py --rounds "$rounds" "$@" | tee -a "$out"; }

run upload --bytes "$up" --file "$account/doc.docx=$file_attrs" \
  "/wopi/$account/doc.docx/pwd/{key}/files/0/contents?access_token={key}"
run upload --bytes "$up" --folder "$account/Share=$folder_attrs" --file "$account/Share/doc.docx=" \
  "/wopi-in/$account/Share/pwd/{key}/doc.docx/files/0/contents?access_token={key}"
run download --bytes "$down" --file "$account/doc.docx=$file_attrs" \
  "/wopi/$account/doc.docx/pwd/{key}/files/0/contents?access_token={key}"
run download --bytes "$down" --folder "$account/Share=$folder_attrs" --file "$account/Share/doc.docx=" \
  "/wopi-in/$account/Share/pwd/{key}/doc.docx/files/0/contents?access_token={key}"

/usr/bin/python3 bench/verdict.py "$out"
