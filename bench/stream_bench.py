#!/usr/bin/python3
"""Streams bytes through one helper route against the storage fake, with curl, and reports the
helper's resident-memory growth and the throughput, beside the same curl sending the same bytes
straight to the fake's upload address (the baseline).

Each measurement gets a fresh storage fake and a fresh helper (so the helper's peak resident size,
VmHWM, belongs to that one transfer): the fake is seeded, one small warm-up request opens the
helper's storage session, VmRSS is read, the transfer runs, VmHWM is read; growth = VmHWM - VmRSS.
The fake runs in this process (threads); its CPU use is reported, since in Python it can be the
slower side of the pair.

  upload   N bytes (a sparse file: zeros, no disk) sent with Content-Length to ROUTE, then the same
           bytes as a multipart "fileData" part straight to the fake's UPLOAD address.
  download a file of N random bytes seeded at --file, fetched from ROUTE (the warm-up fetches it
           while it is still small).

Numbers are medians over --rounds; the memory growth is the largest of the rounds. With five
processors or more, the fake (this process), the helper and curl each run on processors of their
own (1; 2 and 3; 4), so that where the scheduler puts them does not decide the figures; --no-pin
leaves them unbound. The fake speaks
HTTP/1.1 only, so the baseline is always sent over HTTP/1.1.

Seeding: --folder PATH=ATTRS makes a folder with share attributes, --file PATH=ATTRS a small file
(the downloaded one in download mode). ROUTE may use {key}; --key sets it (default "bench-key").
--method chooses the upload's method (POST; PUT for the drop-folder upload), --set KEY=VALUE
changes a line of the helper's configuration (the limits are raised by default).

Examples (a WOPI save; the drop-folder upload works the same with its own route and method):
  bench/stream_bench.py upload --bytes 1GiB --proto h2c \\
      --file '~bench@example.test/doc.docx=<key>{key}</key><wopiEdit>1</wopiEdit>' \\
      '/wopi/~bench@example.test/doc.docx/pwd/{key}/files/0/contents?access_token={key}'
"""

import argparse
import json
import os
import pathlib
import re
import resource
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from conftest import BINARY, config_text, free_port, proc_status_kib, wait_for, with_settings  # noqa: E402
from fakes.storage import StorageFake  # noqa: E402

MIB = 1 << 20
CURL_PROTO = {"http1": "--http1.1", "h2c": "--http2-prior-knowledge"}

# Processors of the fake, the helper and curl when they are bound (see --no-pin).
PINS = {"fake": {1}, "helper": {2, 3}, "curl": {4}}
pinned = False


def bound_to(role):
    """A preexec_fn that binds a child process to the processors of `role`, when binding is on."""
    cpus = PINS[role] if pinned else None
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None


def parse_size(text):
    m = re.fullmatch(r"(\d+)\s*(|k|KiB|M|MiB|G|GiB)", text)
    if not m:
        raise argparse.ArgumentTypeError(f"not a size: {text}")
    return int(m.group(1)) * {"": 1, "k": 1 << 10, "KiB": 1 << 10, "M": MIB, "MiB": MIB, "G": 1 << 30, "GiB": 1 << 30}[m.group(2)]


def proc_cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def own_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


class Setup:
    """A storage fake and a helper on free ports, with the seeding the arguments ask for."""

    def __init__(self, args, keep_bytes):
        self.dir = tempfile.TemporaryDirectory(prefix="ovaro-bench-")
        base = pathlib.Path(self.dir.name)
        self.fake = StorageFake(keep_upload_bytes=keep_bytes).start()
        self.port = free_port()
        while self.port == self.fake.port:
            self.port = free_port()
        text = config_text(self.port, base / "logs", base / "state" / "tracked.txt", storage_url=self.fake.base_url,
                           level="warn")
        settings = {"max_upload_mb": 4096, "max_folder_mb": 1 << 20, "per_ip_per_minute": 100000,
                    "per_ip_per_day": 100000, "global_per_minute": 100000}
        for item in args.set:
            key, _, value = item.partition("=")
            settings[key] = json_or_text(value)
        (base / "config.toml").write_text(with_settings(text, settings))
        env = {k: v for k, v in os.environ.items() if not k.startswith("OVARO_")}
        env["OVARO_GATEWAY_CONFIG"] = str(base / "config.toml")
        env["OVARO_GATEWAY_WORKER_THREADS"] = str(args.workers)
        self.helper = subprocess.Popen([str(BINARY)], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=env, cwd=base,
                                       preexec_fn=bound_to("helper"))
        wait_for(self._listening, what="the helper listening")
        for item in args.folder:
            path, _, attrs = item.partition("=")
            self.fake.mkdir(fill(path, args), attrs_xml=fill(attrs, args) or None)
        self.files = []
        for item in args.file:
            path, _, attrs = item.partition("=")
            self.files.append(fill(path, args))
            self.fake.put_file(fill(path, args), b"warm-up", attrs_xml=fill(attrs, args) or None)

    def _listening(self):
        assert self.helper.poll() is None, f"the helper exited with {self.helper.returncode}"
        try:
            subprocess.run(["curl", "-sf", f"http://127.0.0.1:{self.port}/health"], check=True, capture_output=True)
            return True
        except subprocess.CalledProcessError:
            return False

    def url(self, route, args):
        return f"http://127.0.0.1:{self.port}{fill(route, args)}"

    def close(self):
        self.helper.kill()
        self.helper.wait()
        self.fake.stop()
        self.dir.cleanup()


def json_or_text(value):
    try:
        return json.loads(value)
    except ValueError:
        return value


def fill(text, args):
    return text.replace("{key}", args.key)


def curl(args, proto, extra):
    """Runs curl; answers (status, seconds, bytes sent, bytes received)."""
    out = subprocess.run(
        ["curl", "-s", "-o", "/dev/null", CURL_PROTO[proto], "-w", "%{http_code} %{time_total} %{size_upload} %{size_download}"]
        + extra, capture_output=True, text=True, check=True, preexec_fn=bound_to("curl"))
    status, seconds, up, down = out.stdout.split()
    return int(status), float(seconds), int(float(up)), int(float(down))


def measure(setup, run):
    """Runs `run()` and answers its result with the helper's memory growth (KiB) and the CPU
    seconds of the helper and of this process (the fake) during it."""
    pid = setup.helper.pid
    before = proc_status_kib(pid, "VmRSS")
    cpu_helper, cpu_fake, wall = proc_cpu_seconds(pid), own_cpu_seconds(), time.monotonic()
    result = run()
    wall = time.monotonic() - wall
    peak = proc_status_kib(pid, "VmHWM")
    return result, {
        "rss_before_kib": before,
        "peak_kib": peak,
        "growth_kib": peak - before,
        "helper_cpu": round((proc_cpu_seconds(pid) - cpu_helper) / wall, 2),
        "fake_cpu": round((own_cpu_seconds() - cpu_fake) / wall, 2),
    }


def upload(args, proto, source):
    setup = Setup(args, keep_bytes=False)
    try:
        # Warm-up: the helper logs in to storage and touches its upload path once.
        status, *_ = curl(args, proto, ["-X", args.method, "--data-binary", "x", setup.url(args.route, args)])
        assert status in (200, 201), f"warm-up answered {status}"
        (status, seconds, sent, _), mem = measure(
            setup, lambda: curl(args, proto, ["-X", args.method, "-T", source, setup.url(args.route, args)]))
        assert status in (200, 201) and sent == args.bytes, f"answered {status} after {sent} bytes"
        # The baseline: the same client, the same bytes, straight to the fake's upload address.
        session = setup.fake.open_session()
        direct = f"{setup.fake.base_url}/Session/{session}/UPLOAD/bench-direct"
        before_fake = own_cpu_seconds()
        d_status, d_seconds, _, _ = curl(args, "http1", ["-F", f"fileData=@{source};filename=bench.bin", direct])
        assert d_status == 200, f"the fake answered {d_status}"
        d_fake_cpu = round((own_cpu_seconds() - before_fake) / d_seconds, 2)
        return {
            "proto": proto,
            "bytes": args.bytes,
            "helper_mb_s": round(args.bytes / MIB / seconds, 1),
            "direct_mb_s": round(args.bytes / MIB / d_seconds, 1),
            "ratio": round(d_seconds / seconds, 3),
            "direct_fake_cpu": d_fake_cpu,
            **mem,
        }
    finally:
        setup.close()


def download(args, proto):
    setup = Setup(args, keep_bytes=True)
    try:
        [path] = setup.files
        status, *_ = curl(args, proto, [setup.url(args.route, args)])  # warm-up, on the small file
        assert status == 200, f"warm-up answered {status}"
        setup.fake.put_file(path, os.urandom(args.bytes))
        (status, seconds, _, got), mem = measure(setup, lambda: curl(args, proto, [setup.url(args.route, args)]))
        assert status == 200 and got == args.bytes, f"answered {status} with {got} bytes"
        return {
            "proto": proto,
            "bytes": args.bytes,
            "mb_s": round(args.bytes / MIB / seconds, 1),
            "growth_per_size": round(mem["growth_kib"] * 1024 / args.bytes, 2),
            **mem,
        }
    finally:
        setup.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", choices=["upload", "download"])
    ap.add_argument("route", help="path and query on the helper; {key} is replaced")
    ap.add_argument("--bytes", type=parse_size, default=1 << 30)
    ap.add_argument("--proto", nargs="+", choices=list(CURL_PROTO), default=list(CURL_PROTO))
    ap.add_argument("--method", default="POST")
    ap.add_argument("--key", default="bench-key")
    ap.add_argument("--folder", action="append", default=[], metavar="PATH=ATTRS")
    ap.add_argument("--file", action="append", default=[], metavar="PATH=ATTRS")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                    help="a setting of the helper's configuration (a JSON value, or a bare text); "
                         "defaults: max_upload_mb=4096, max_folder_mb=1048576, rate limits 100000")
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=3, help="fresh fake and helper each; medians reported")
    ap.add_argument("--no-pin", action="store_true", help="bind no process to processors")
    args = ap.parse_args(argv)
    global pinned
    pinned = not args.no_pin and (os.cpu_count() or 1) >= 5
    if pinned:
        os.sched_setaffinity(0, PINS["fake"])  # before the fake's threads start: they inherit it
    if not BINARY.exists():
        sys.exit(f"build the helper first: {BINARY} is missing")
    with tempfile.TemporaryDirectory(prefix="ovaro-bench-src-") as tmp:
        source = pathlib.Path(tmp) / "body.bin"
        with open(source, "wb") as f:
            f.truncate(args.bytes)  # sparse: reads as zeros, takes no disk
        for proto in args.proto:
            rounds = []
            for _ in range(args.rounds):
                rounds.append(upload(args, proto, str(source)) if args.mode == "upload" else download(args, proto))
            print(json.dumps({"route": args.route.split("?")[0], "rounds": args.rounds, **medians(rounds)}), flush=True)


def medians(rounds):
    """Each number as the median over the rounds (the memory growth as its largest)."""
    out = {}
    for key, value in rounds[0].items():
        values = sorted(r[key] for r in rounds)
        if not isinstance(value, (int, float)) or isinstance(value, bool):
            out[key] = value
        elif key in ("growth_kib", "peak_kib", "growth_per_size"):
            out[key] = values[-1]
        else:
            out[key] = values[len(values) // 2]
    return out


if __name__ == "__main__":
    main()
