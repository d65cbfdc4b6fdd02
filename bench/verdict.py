#!/usr/bin/env python3
"""Reads the JSON lines of bench/stream_bench.py and says, per route and protocol, whether the goals
hold: for uploads a memory growth under 32 MiB and at least 0.8 of the direct throughput, for
downloads a peak growth of at most 2.5 times the size. Exits 1 when one does not."""

import json
import sys

ok = True
for line in open(sys.argv[1]):
    r = json.loads(line)
    if "ratio" in r:
        good = r["growth_kib"] < 32 * 1024 and r["ratio"] >= 0.8
        what = f"growth {r['growth_kib'] / 1024:.1f} MiB, {r['helper_mb_s']} MB/s = {r['ratio']} of direct"
    else:
        good = r["growth_per_size"] <= 2.5
        what = f"growth {r['growth_per_size']} x size"
    ok &= good
    print(f"{'ok  ' if good else 'FAIL'} {r['route']} {r['proto']}: {what}")
sys.exit(0 if ok else 1)
