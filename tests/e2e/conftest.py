"""Black-box fixtures: start the built helper with a temporary configuration and log directory,
standard input held open as a pipe, and collect what it writes."""

import os
import pathlib
import json
import queue
import re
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


def proc_status_kib(pid, field="VmRSS"):
    """A size field of /proc/<pid>/status (VmRSS, VmHWM), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def settled_rss(pid, quiet=0.3, limit=10.0, step=0.05):
    """The resident size (KiB) once it has not changed for `quiet` seconds, or when `limit` passed."""
    deadline = time.monotonic() + limit
    last, since = proc_status_kib(pid), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(step)
        now = proc_status_kib(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def wait_for(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def config_text(
    port, log_dir, state_path, storage_url="http://127.0.0.1:9", level="debug", extra="", server_extra="",
    max_upload_mb=100,
):
    """`server_extra` holds more lines of the [server] section, `extra` whole sections."""
    return f"""
[server]
bind = "127.0.0.1:{port}"
{server_extra}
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


# The helper's own line once its port accepts connections: that message alone, at INFO, in no span.
# Matching the whole line keeps other text out, such as the first line's log directory, which is
# named after the test.
LISTENING = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO listening$", re.M)


def with_settings(text, settings):
    """The configuration `text` with each setting's line replaced (`max_upload_mb`: 1), or added to
    [server] when the text has no line of that key; values are written as TOML (strings quoted)."""
    for key, value in settings.items():
        line = f"{key} = {json.dumps(value)}"
        text, found = re.subn(rf"^{re.escape(key)} = .*$", lambda _: line, text, flags=re.M)
        if not found:
            text = text.replace("[server]\n", f"[server]\n{line}\n", 1)
    return text


def leave_while_held(port, storage, raw, command):
    """Sends the whole request `raw`, holds the storage fake's reply to `command`, and closes the
    guest's connection meanwhile; the reply stays held until the caller releases it."""
    storage.stall_next(command=command)
    guest = socket.create_connection(("127.0.0.1", port))
    guest.sendall(raw)
    storage.wait_stalled()
    guest.close()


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
        self._listening_before = 0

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
        self._listening_before = self.listening_count()
        helper = Helper([str(binary or BINARY)], env, cwd or self.dir, preexec_fn)
        self.helpers.append(helper)
        return helper

    def log_files(self):
        return sorted(self.log_dir.glob("ovaro-gateway-helper.log.*")) if self.log_dir.exists() else []

    def log_text(self) -> str:
        return "".join(p.read_text("utf-8") for p in self.log_files())

    def wait_log(self, needle, timeout=10.0):
        return wait_for(lambda: needle in self.log_text(), timeout, f"log line {needle!r}")

    def listening_count(self):
        return len(LISTENING.findall(self.log_text()))

    def wait_listening(self, timeout=10.0):
        """Waits for the last started helper's "listening" event; an earlier helper's in the same log
        does not count."""
        before = self._listening_before
        return wait_for(lambda: self.listening_count() > before, timeout, "the helper's listening event")

    def events(self, level, text):
        """Log lines of `level` ("WARN", "INFO", ...) whose message and fields contain `text`, with or
        without a request span between the level and the message."""
        pattern = re.compile(r"^\S+Z +" + level + r" (?:\S.*?\}: )?" + re.escape(text))
        return [line for line in self.log_text().splitlines() if pattern.search(line)]

    def wait_event(self, level, text, timeout=10.0):
        return wait_for(lambda: self.events(level, text), timeout, f"{level} event {text!r}")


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


def serve(run, storage, **config):
    """Starts a helper on the run's port against the storage fake, logging at debug; `config` goes
    to `config_text`."""
    run.write_config(storage_url=storage.base_url, **config)
    helper = run.start()
    run.wait_listening()
    run.helper = helper
    return run


@pytest.fixture
def server(run, storage):
    """A helper serving on its port, against the storage fake, logging at debug."""
    return serve(run, storage)


@pytest.fixture(params=[Http1Client, H2Client], ids=["http1", "h2c"])
def client(request, server):
    return request.param(server.port)


@pytest.fixture
def start_server(run, storage):
    """Starts a helper against the storage fake with changed settings and returns the run, as
    `server` does. Each keyword replaces the line of that key in the default configuration
    (`max_upload_mb=1`, `per_ip_per_minute=2`), or is added to [server] when the default has none
    (`external_base="https://mail.example.test/"`); `extra` lines go at the end of [sweeper]
    (`extra="start_delay_seconds = 0\n"`)."""

    def start(extra="", **settings):
        text = config_text(run.port, run.log_dir, run.state_path, storage_url=storage.base_url, extra=extra)
        run.write_config(with_settings(text, settings))
        run.helper = run.start()
        run.wait_listening()
        return run

    return start


@pytest.fixture(params=[Http1Client, H2Client], ids=["http1", "h2c"])
def client_class(request):
    """Each client kind in turn, for tests that start their own helper with `start_server`."""
    return request.param


from fakes.hub import HubFake  # noqa: E402


def start_on_fixed_port(make):
    """Starts a fake that must listen on its fixed port. Another test run on this machine may hold
    the port for a moment: wait for it rather than fail."""
    deadline = time.monotonic() + 120
    while True:
        try:
            return make().start()
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


@pytest.fixture
def hub():
    """The notification hub fake on its fixed address 127.0.0.1:9085, owned for one test."""
    fake = start_on_fixed_port(HubFake)
    yield fake
    fake.stop()


from fakes.conversion import ConversionFake  # noqa: E402


@pytest.fixture
def conversion():
    """The editor's conversion service fake on its fixed address 127.0.0.1:9980, owned for one
    test."""
    fake = start_on_fixed_port(ConversionFake)
    yield fake
    fake.stop()


@pytest.fixture(scope="session")
def browser(tmp_path_factory):
    """One headless Chromium for the session, driven through Selenium."""
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    opts = Options()
    for arg in (
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--window-size=1280,900",
    ):
        opts.add_argument(arg)
    opts.add_argument(f"--user-data-dir={tmp_path_factory.mktemp('chromium')}")
    opts.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    driver.set_page_load_timeout(30)
    yield driver
    driver.quit()


from fakes.front import FrontFake  # noqa: E402


@pytest.fixture
def front(server, storage):
    """The mail server's web front before the helper: browsers load pages under the public prefix
    "/sys/roverod.wcgp", which it takes off before forwarding, and the mail server's own file
    addresses ("/~account/...") from the storage fake."""
    fake = FrontFake(server.port, storage_port=storage.port).start()
    yield fake
    fake.stop()
