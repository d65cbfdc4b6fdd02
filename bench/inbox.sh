#!/usr/bin/env bash
# The owner's inbox page of an account with 100 records against the storage fake, served in one
# run by the helper of this tree ("after") and by the helper of a revision that reads the records
# one after another ("before"), through bench/inbox_bench.py: the median page time of each and
# their ratio, once both are seen to answer the same page: first with the fake's own speed (a
# loopback command takes it well under a millisecond), then with 2 ms per storage command, as a
# mail server that reads its disk or sits across a network takes.
#   bench/inbox.sh [rounds] [records]
# BEFORE_REV names the other revision (default: 930565b, the last one that read the records one
# after another); it is built into build-bench-before/. BEFORE_BINARY and AFTER_BINARY name builds
# to use instead of building; JOBS sets the build's parallel jobs (default: the processors).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-15}
records=${2:-100}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
bash scripts/install-deps.sh >/dev/null

build() {  # source dir, build dir; the compiler's output is shown only when the build fails
  mkdir -p "$2"
  if ! { cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" &&
    cmake --build "$2" -j"$jobs" --target ovaro-gateway-helper; } >"$2/bench-build.log" 2>&1; then
    cat "$2/bench-build.log" >&2
    exit 1
  fi
}

after=${AFTER_BINARY:-}
if [ -z "$after" ]; then
  build . build
  after=build/ovaro-gateway-helper
fi
before=${BEFORE_BINARY:-}
if [ -z "$before" ]; then
  rm -rf build-bench-before/src
  mkdir -p build-bench-before/src
  git archive "${BEFORE_REV:-930565b}" | tar -x -C build-bench-before/src
  build build-bench-before/src build-bench-before/build
  before=build-bench-before/build/ovaro-gateway-helper
fi
/usr/bin/python3 bench/inbox_bench.py --rounds "$rounds" --records "$records" --storage-ms 0 --storage-ms 2 \
  --binary before="$before" --binary after="$after"
