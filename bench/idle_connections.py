#!/usr/bin/python3
"""Resident memory of idle connections: starts the helper, opens N connections of each protocol
(HTTP/1.1 keep-alive and h2c by prior knowledge), each after one /health request, and reads the
helper's VmRSS from /proc while they sit idle; then opens and closes bursts of h2c connections and
reports how far the resident size comes back down.

    bench/idle_connections.py [--idle N] [--burst N] [--rounds R] [--workers W] [--binary PATH]

Figures: KiB per idle connection (median and largest of the rounds), and per burst round the resident size
with the burst open and again after every connection closed (settled: unchanged for a second).
Needs the soft open-file limit above the largest N (this script raises its own to the hard limit).
"""

import argparse
import os
import pathlib
import resource
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import hpack

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from conftest import free_port, proc_status_kib, settled_rss  # noqa: E402
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
SETTINGS_ACK = b"\x00\x00\x00\x04\x01\x00\x00\x00\x00"
HTTP1_REQUEST = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


H2_REQUEST = frame(
    1,
    0x5,  # END_STREAM | END_HEADERS
    1,
    hpack.Encoder().encode([(":method", "GET"), (":scheme", "http"), (":path", "/health"), (":authority", "bench")]),
)


def recv_exact_http1(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:"))
    while len(body) < length:
        body += sock.recv(4096)


def open_h2c_bare(port):
    return open_h2c(port, request=False)


def open_http1(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(HTTP1_REQUEST)
    recv_exact_http1(s)
    return s


def open_h2c(port, request=True):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(PREFACE + SETTINGS + (H2_REQUEST if request else b""))
    buf = b""
    got_settings = done = False
    while not (got_settings and (done or not request)):
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk
        while len(buf) >= 9:
            length = int.from_bytes(buf[:3], "big")
            if len(buf) < 9 + length:
                break
            kind, flags, stream = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
            buf = buf[9 + length :]
            if kind == 4 and not flags & 1:
                s.sendall(SETTINGS_ACK)
                got_settings = True
            elif stream == 1 and kind in (0, 1) and flags & 1:
                done = True
    return s


def start_helper(binary, workers, tmp, preload=None):
    port = free_port()
    config = tmp / "config.toml"
    config.write_text(
        f"""
[server]
bind = "127.0.0.1:{port}"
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
dir = "{tmp}/logs"
level = "info"
[sweeper]
enabled = false
state_path = "{tmp}/state.txt"
"""
    )
    env = dict(os.environ, OVARO_GATEWAY_CONFIG=str(config), OVARO_GATEWAY_WORKER_THREADS=str(workers))
    if preload:
        env["LD_PRELOAD"] = preload
    proc = subprocess.Popen([str(binary)], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=env)
    deadline = time.monotonic() + 10
    while True:
        try:
            open_http1(port).close()
            return proc, port
        except OSError:
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError("helper did not start")
            time.sleep(0.05)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--idle", type=int, default=2000, help="idle connections per protocol and round")
    ap.add_argument("--burst", type=int, default=10000, help="h2c connections per burst")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--binary", default=str(ROOT / "build" / "ovaro-gateway-helper"))
    ap.add_argument("--preload", help="a shared library to preload into the helper (an allocator to compare)")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < max(args.idle, args.burst) + 64:
        sys.exit(f"open-file limit {hard} is below {max(args.idle, args.burst) + 64}")

    with tempfile.TemporaryDirectory() as tmp:
        proc, port = start_helper(pathlib.Path(args.binary), args.workers, pathlib.Path(tmp), args.preload)
        try:
            for _ in range(20):  # warm: the first requests size the loops' own buffers
                open_http1(port).close()
                open_h2c(port).close()
            per_conn = {"http1": [], "h2c": [], "h2c-no-request": []}
            for r in range(args.rounds):
                for name, opener in (("http1", open_http1), ("h2c", open_h2c), ("h2c-no-request", open_h2c_bare)):
                    base = settled_rss(proc.pid, quiet=1.0, limit=30.0, step=0.1)
                    socks = [opener(port) for _ in range(args.idle)]
                    held = settled_rss(proc.pid, quiet=1.0, limit=30.0, step=0.1)
                    for s in socks:
                        s.close()
                    per_conn[name].append((held - base) / args.idle)
                    print(f"round {r + 1} {name:14}: {args.idle} idle, rss {base} -> {held} KiB, "
                          f"{(held - base) / args.idle:.2f} KiB each", flush=True)
            start = settled_rss(proc.pid, quiet=1.0, limit=30.0, step=0.1)
            print(f"burst start: rss {start} KiB", flush=True)
            bursts = []
            for r in range(args.rounds):
                socks = [open_h2c(port) for _ in range(args.burst)]
                peak = proc_status_kib(proc.pid)
                for s in socks:
                    s.close()
                after = settled_rss(proc.pid, quiet=1.0, limit=30.0, step=0.1)
                bursts.append((peak, after))
                print(f"burst {r + 1}: {args.burst} h2c open, rss {peak} KiB; all closed, rss {after} KiB "
                      f"({(after - start) / 1024:+.1f} MiB from start)", flush=True)
            print()
            for name, values in per_conn.items():
                print(f"per idle {name} connection: median {statistics.median(values):.2f} KiB, "
                      f"largest {max(values):.2f} KiB")
            worst = max(after for _, after in bursts)
            print(f"largest resident size after a burst closed: {(worst - start) / 1024:+.1f} MiB from start")
        finally:
            proc.stdin.close()
            proc.wait(timeout=10)


if __name__ == "__main__":
    main()
