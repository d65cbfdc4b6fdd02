#!/usr/bin/python3
"""The owner's inbox page of an account with many records, against the storage fake, served by
one or more builds of the helper in the same run.

One storage fake (threads in this process) holds an account whose records are spread over the
seven record folders, each with a few responses. Each binary given with --binary NAME=PATH runs as
a helper of its own against that fake; after one warm-up request each (the storage session), the
rounds ask every helper in turn for the page, over a fresh HTTP/1.1 connection, and time the whole
answer. Prints one JSON line per binary (median and quartiles of the page time in milliseconds,
the page size, and the median's ratio to the first binary's), after checking that every binary
answers the same page body apart from its "Last refreshed" time. --storage-ms gives each storage
command that many milliseconds of the mail server's own time (the fake answers a loopback command
in well under one); given more than once, the rounds run for each value in turn.

  bench/inbox_bench.py --binary before=/tmp/old/ovaro-gateway-helper --binary after=build/ovaro-gateway-helper
"""

import argparse
import http.client
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from conftest import config_text, free_port, wait_for  # noqa: E402
from fakes.storage import StorageFake  # noqa: E402

OWNER = "bench@example.test"
KEY = "bench-inbox-key"
FOLDERS = [
    ("ovaro-polls", "participants"),
    ("ovaro-rsvps", "responses"),
    ("ovaro-ratings", "ratings"),
    ("ovaro-approvals", "decisions"),
    ("ovaro-signatures", "signatures"),
    ("ovaro-bookings", "bookings"),
    ("ovaro-forms", "submissions"),
]


def response(folder, n):
    at = f"2025-{n % 12 + 1:02d}-{n % 28 + 1:02d}T{n % 24:02d}:00:00Z"
    email = f"guest{n}@example.test"
    return {
        "ovaro-polls": {"email": email, "responded": n % 2 == 0, "votes": {"s1": "available", "s2": "preferred"}},
        "ovaro-rsvps": {"answer": "yes", "at": at, "email": email},
        "ovaro-ratings": {"at": at, "comment": "fine", "email": email, "stars": n % 6},
        "ovaro-approvals": {"at": at, "decision": "approved", "email": email},
        "ovaro-signatures": {"email": email, "name": f"Guest {n}", "signedAt": at},
        "ovaro-bookings": {"bookedAt": at, "email": email, "name": f"Guest {n}", "slotId": f"s{n}", "topic": ""},
        "ovaro-forms": {"at": at, "data": {"name": f"Guest {n}", "note": "x" * 50}},
    }[folder]


def seed(fake, records, responses):
    fake.put_file(f"~{OWNER}/private/ovaro-inbox/config.json", json.dumps({"accessPwd": KEY}))
    for i in range(records):
        folder, list_key = FOLDERS[i % len(FOLDERS)]
        record = {"accessPwd": "x", "title": f"Record {i}",
                  list_key: [response(folder, i * responses + j) for j in range(responses)]}
        fake.put_file(f"~{OWNER}/private/{folder}/r{i:04d}.json", json.dumps(record))


class Helper:
    def __init__(self, name, binary, fake, workers, base):
        self.name = name
        self.port = free_port()
        while self.port == fake.port:
            self.port = free_port()
        home = base / name
        text = config_text(self.port, home / "logs", home / "state" / "tracked.txt", storage_url=fake.base_url,
                           level="warn")
        home.mkdir(parents=True)
        (home / "config.toml").write_text(text)
        env = {k: v for k, v in os.environ.items() if not k.startswith("OVARO_")}
        env["OVARO_GATEWAY_CONFIG"] = str(home / "config.toml")
        env["OVARO_GATEWAY_WORKER_THREADS"] = str(workers)
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env, cwd=home)
        wait_for(self._listening, what=f"the {name} helper listening")
        self.times = []

    def _listening(self):
        assert self.proc.poll() is None, f"the {self.name} helper exited with {self.proc.returncode}"
        try:
            return self.get("/health")[0] == 200
        except OSError:
            return False

    def get(self, target):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            conn.request("GET", target)
            reply = conn.getresponse()
            return reply.status, reply.read()
        finally:
            conn.close()

    def page(self):
        started = time.perf_counter()
        status, body = self.get(f"/inbox/~{OWNER}/pwd/{KEY}")
        elapsed = time.perf_counter() - started
        assert status == 200, f"{self.name}: status {status}"
        return elapsed, body

    def close(self):
        self.proc.kill()
        self.proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", action="append", required=True, metavar="NAME=PATH")
    ap.add_argument("--records", type=int, default=100)
    ap.add_argument("--responses", type=int, default=3, help="responses per record")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--workers", type=int, default=2, help="worker threads of each helper")
    ap.add_argument("--storage-ms", type=float, action="append", help="time of each storage command (default: 0)")
    args = ap.parse_args()

    fake = StorageFake().start()
    seed(fake, args.records, args.responses)
    helpers = []
    with tempfile.TemporaryDirectory(prefix="ovaro-bench-") as tmp:
        try:
            for item in args.binary:
                name, _, path = item.partition("=")
                helpers.append(Helper(name, str(pathlib.Path(path).resolve()), fake, args.workers, pathlib.Path(tmp)))
            pages = {}
            for h in helpers:
                body = h.page()[1].partition(b"<body>")[2]  # warm-up; the style sheet may differ
                pages[h.name] = re.sub(rb"Last refreshed [^.]*\.", b"", body)
            first = next(iter(pages.values()))
            assert all(p == first for p in pages.values()), "the binaries answer different pages"
            for storage_ms in args.storage_ms or [0.0]:
                fake.command_delay = storage_ms / 1000
                for h in helpers:
                    h.times = []
                for _ in range(args.rounds):
                    for h in helpers:  # in turn, so that a slower moment of the machine meets every binary
                        h.times.append(h.page()[0])
                base = statistics.median(helpers[0].times)
                for h in helpers:
                    q = statistics.quantiles(h.times, n=4)
                    median = statistics.median(h.times)
                    print(json.dumps({
                        "binary": h.name, "records": args.records, "storage_ms": storage_ms, "rounds": args.rounds,
                        "median_ms": round(median * 1000, 1), "q1_ms": round(q[0] * 1000, 1),
                        "q3_ms": round(q[2] * 1000, 1), "body_bytes": len(first),
                        "ratio_to_first": round(median / base, 3),
                    }), flush=True)
        finally:
            for h in helpers:
                h.close()
            fake.stop()


if __name__ == "__main__":
    main()
