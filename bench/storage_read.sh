#!/usr/bin/env bash
# The storage client reading one large file (bench/storage_read.cpp), in one run for the client of
# this tree ("after") and of an earlier revision ("before"), the two alternating so that both meet
# the same machine: the median over the runs of each run's median read time and thread CPU time,
# and their ratio, for a 50 MiB file sent with a Content-Length and a 1 MiB file sent in 16-byte
# chunks of the chunked coding.
#   bench/storage_read.sh [runs] [rounds]
# BEFORE_REV names the earlier revision (default: d7401dd, the last one before the replies were
# read by expat); it is built with this tree's benchmark program into build-bench-before/.
# JOBS sets the build's parallel jobs (default: the processors).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-6}
rounds=${2:-11}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
bash scripts/install-deps.sh >/dev/null

build() {  # source dir, build dir; the compiler's output is shown only when the build fails
  mkdir -p "$2"
  if ! { cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release && cmake --build "$2" -j"$jobs" --target storage_read; } \
    >"$2/bench-build.log" 2>&1; then
    cat "$2/bench-build.log" >&2
    exit 1
  fi
}

build . build
rm -rf build-bench-before/src
mkdir -p build-bench-before/src
git archive "${BEFORE_REV:-d7401dd}" | tar -x -C build-bench-before/src
cp bench/storage_read.cpp build-bench-before/src/bench/
if ! grep -q storage_read build-bench-before/src/CMakeLists.txt; then
  printf '\nadd_executable(storage_read bench/storage_read.cpp)\ntarget_link_libraries(storage_read PRIVATE ovaro_core)\n' \
    >>build-bench-before/src/CMakeLists.txt
fi
build build-bench-before/src build-bench-before/build

for case in "50 0" "1 16"; do
  read -r mib chunk <<<"$case"
  for _ in $(seq "$runs"); do
    printf 'before %s\n' "$(build-bench-before/build/storage_read "$mib" "$rounds" "$chunk")"
    printf 'after %s\n' "$(build/storage_read "$mib" "$rounds" "$chunk")"
  done | /usr/bin/python3 -c '
import json, statistics, sys
runs = {"before": [], "after": []}
for line in sys.stdin:
    name, _, text = line.partition(" ")
    runs[name].append(json.loads(text))
first = runs["after"][0]
out = {"mib": first["mib"], "chunk": first["chunk"], "runs": len(runs["after"])}
for key in ("median_ms", "cpu_median_ms"):
    before = statistics.median(r[key] for r in runs["before"])
    after = statistics.median(r[key] for r in runs["after"])
    out[key] = {"before": round(before, 1), "after": round(after, 1), "ratio": round(after / before, 3)}
print(json.dumps(out))
'
done
