"""Black-box fixtures: start the built helper with a temporary configuration and log directory,
standard input held open as a pipe, and collect what it writes."""

import os
import pathlib
import queue
import socket
import subprocess
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))

from fakes.storage import StorageFake  # noqa: E402

BINARY = pathlib.Path(os.environ.get("OVARO_BINARY", ROOT / "build" / "ovaro-gateway-helper"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def config_text(
    port, log_dir, state_path, storage_url="http://127.0.0.1:9", level="debug", extra="", max_upload_mb=100
):
    return f"""
[server]
bind = "127.0.0.1:{port}"
max_upload_mb = {max_upload_mb}
max_folder_mb = 1000
request_timeout_seconds = 30
body_receive_timeout_seconds = 30

[cgp]
base_url = "{storage_url}"
username = "gateway@example.test"
password = "secret"

[policy]
upload_denylist = ["exe", "bat"]
collision = "rename"

[rate_limit]
per_ip_per_minute = 60
per_ip_per_day = 1000
global_per_minute = 600

[logging]
dir = "{log_dir}"
level = "{level}"

[sweeper]
state_path = "{state_path}"
{extra}
"""


class Helper:
    """One running helper process."""

    def __init__(self, args, env, cwd, preexec_fn=None):
        self.proc = subprocess.Popen(
            args,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            cwd=cwd,
            preexec_fn=preexec_fn,
        )
        self.stdout = queue.Queue()
        self.stderr_lines = []
        self._threads = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self.stdout.put), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr_lines.append), daemon=True),
        ]
        for t in self._threads:
            t.start()

    @staticmethod
    def _pump(stream, sink):
        for line in iter(stream.readline, b""):
            sink(line)

    def send(self, data: bytes):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def reply(self, timeout=5.0) -> bytes:
        return self.stdout.get(timeout=timeout)

    def no_reply(self, within=0.3):
        with pytest.raises(queue.Empty):
            self.stdout.get(timeout=within)

    def close_stdin(self):
        self.proc.stdin.close()

    def wait(self, timeout=10.0) -> int:
        rc = self.proc.wait(timeout=timeout)
        for t in self._threads:
            t.join(timeout=2)
        return rc

    def stderr_text(self) -> str:
        return b"".join(self.stderr_lines).decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class HelperRun:
    """A temporary directory with a configuration, a log directory and a state path."""

    def __init__(self, tmp_path: pathlib.Path):
        self.dir = tmp_path
        self.log_dir = tmp_path / "logs"
        self.state_path = tmp_path / "state" / "tracked-folders.txt"
        self.config_path = tmp_path / "config.toml"
        self.port = free_port()
        self.helpers = []

    def write_config(self, text=None, **kw):
        if text is None:
            text = config_text(self.port, self.log_dir, self.state_path, **kw)
        self.config_path.write_bytes(text.encode("utf-8") if isinstance(text, str) else text)
        return self.config_path

    def start(self, env_extra=None, config_env=True, binary=None, cwd=None, preexec_fn=None) -> Helper:
        env = {k: v for k, v in os.environ.items() if not k.startswith("OVARO_")}
        if config_env:
            env["OVARO_GATEWAY_CONFIG"] = str(self.config_path)
        env.setdefault("OVARO_GATEWAY_WORKER_THREADS", "2")
        env.update(env_extra or {})
        helper = Helper([str(binary or BINARY)], env, cwd or self.dir, preexec_fn)
        self.helpers.append(helper)
        return helper

    def log_files(self):
        return sorted(self.log_dir.glob("ovaro-gateway-helper.log.*")) if self.log_dir.exists() else []

    def log_text(self) -> str:
        return "".join(p.read_text("utf-8") for p in self.log_files())

    def wait_log(self, needle, timeout=10.0):
        return wait_for(lambda: needle in self.log_text(), timeout, f"log line {needle!r}")


@pytest.fixture
def run(tmp_path):
    r = HelperRun(tmp_path)
    yield r
    for h in r.helpers:
        h.stop()


@pytest.fixture
def storage(run):
    fake = StorageFake().start()
    # The helper's port was only probed free; the fake may just have been given the same one.
    while run.port == fake.port:
        run.port = free_port()
    yield fake
    fake.stop()


@pytest.fixture(scope="session", autouse=True)
def _binary_exists():
    if not BINARY.exists():
        pytest.exit(f"build the helper first: {BINARY} is missing", returncode=2)


from clients import H2Client, Http1Client  # noqa: E402


@pytest.fixture
def server(run, storage):
    """A helper serving on its port, against the storage fake, logging at debug."""
    run.write_config(storage_url=storage.base_url)
    helper = run.start()
    run.wait_log("listening")
    run.helper = helper
    return run


@pytest.fixture(params=[Http1Client, H2Client], ids=["http1", "h2c"])
def client(request, server):
    return request.param(server.port)
