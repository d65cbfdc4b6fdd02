"""The storage client against a real TLS terminator: Debian's nginx in front of the storage fake,
with certificate authorities and server certificates made here with openssl, and the helper
trusting the test's authority through the environment that OpenSSL's default verify paths read
(SSL_CERT_FILE, SSL_CERT_DIR)."""

import json
import shutil
import socket
import subprocess
import time

import pytest

from clients import Http1Client
from conftest import free_port

NGINX = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/usr/local/sbin")
pytestmark = pytest.mark.skipif(NGINX is None, reason="nginx is not installed (scripts/install-deps.sh installs it)")

OWNER = "owner@example.test"
KEY = "tls-key"
PASSWORD = "secret"  # the configured account's password, which no error text may carry

# Each server certificate nginx presents: its host name, the authority that signs it, and its
# validity window (days from now, or fixed dates long past).
CERTIFICATES = {
    "valid": ("localhost", "trusted", None),
    "unknown-authority": ("localhost", "unknown", None),
    "wrong-host": ("storage.example.test", "trusted", None),
    "expired": ("localhost", "trusted", ("20200101000000Z", "20200201000000Z")),
}

CA_CONFIG = """
[ca]
default_ca = signing
[signing]
dir = {dir}
database = $dir/index.txt
new_certs_dir = $dir
serial = $dir/serial
default_md = sha256
policy = anything
copy_extensions = none
unique_subject = no
[anything]
commonName = supplied
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:{host}
"""


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def new_key_args(key):
    return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key]


def make_authority(folder, name):
    folder.mkdir()
    openssl("req", "-x509", *new_key_args("ca.key"), "-out", "ca.pem", "-days", "2", "-subj", f"/CN={name}",
            cwd=folder)
    (folder / "index.txt").write_text("")
    (folder / "serial").write_text("01\n")
    return folder


def issue(authority, folder, host, dates):
    """A server certificate for `host` signed by `authority`; `dates` are (notBefore, notAfter)."""
    folder.mkdir()
    (folder / "ca.cnf").write_text(CA_CONFIG.format(dir=authority, host=host))
    openssl("req", "-new", *new_key_args("server.key"), "-out", "server.csr", "-subj", f"/CN={host}", cwd=folder)
    window = ["-startdate", dates[0], "-enddate", dates[1]] if dates else ["-days", "2"]
    openssl("ca", "-batch", "-notext", "-config", "ca.cnf", "-extensions", "server", "-keyfile",
            str(authority / "ca.key"), "-cert", str(authority / "ca.pem"), "-in", "server.csr", "-out",
            "server.pem", *window, cwd=folder)
    return folder / "server.pem", folder / "server.key"


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


@pytest.fixture
def terminator(tmp_path, storage):
    """nginx terminating TLS before the storage fake, one listener per server certificate; yields
    {case: port} and the folder of the trusted authority."""
    authorities = {"trusted": make_authority(tmp_path / "ca", "Test Storage CA"),
                   "unknown": make_authority(tmp_path / "other-ca", "Unknown CA")}
    ports, servers = {}, []
    for case, (host, authority, dates) in CERTIFICATES.items():
        cert, key = issue(authorities[authority], tmp_path / case, host, dates)
        ports[case] = free_port()
        servers.append(f"""
    server {{
        listen 127.0.0.1:{ports[case]} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location / {{
            proxy_pass http://127.0.0.1:{storage.port};
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_request_buffering off;
        }}
    }}""")
    prefix = tmp_path / "nginx"
    prefix.mkdir()
    (prefix / "nginx.conf").write_text(f"""
daemon off;
master_process off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_max_body_size 0;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
{"".join(servers)}
}}
""")
    proc = subprocess.Popen([NGINX, "-e", str(prefix / "error.log"), "-p", str(prefix), "-c", str(prefix / "nginx.conf")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while not all(accepts(p) for p in ports.values()):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"nginx did not start: {proc.stderr.read().decode(errors='replace')}"
                                     f"{(prefix / 'error.log').read_text(errors='replace')}")
            time.sleep(0.05)
        yield ports, authorities["trusted"]
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def start_helper(run, storage, port, trust):
    run.write_config(storage_url=f"https://localhost:{port}")
    run.helper = run.start(env_extra=trust)
    run.wait_listening()
    storage.add_account(OWNER)
    storage.mkdir(f"~{OWNER}/Drop", attrs_xml=f"<key>{KEY}</key><uploadEnabled>1</uploadEnabled>")
    storage.put_file(f"~{OWNER}/Drop/notes.txt", b"over TLS")
    return Http1Client(run.port)


def trust_file(authority):
    return {"SSL_CERT_FILE": str(authority / "ca.pem")}


def trust_dir(authority):
    folder = authority / "trusted"
    folder.mkdir()
    shutil.copy(authority / "ca.pem", folder / "ca.pem")
    subprocess.run(["openssl", "rehash", str(folder)], check=True, capture_output=True)
    return {"SSL_CERT_DIR": str(folder)}


@pytest.mark.parametrize("trust", [trust_file, trust_dir], ids=["SSL_CERT_FILE", "SSL_CERT_DIR"])
def test_a_valid_chain_and_host_name_carry_the_session(run, storage, terminator, trust):
    ports, authority = terminator
    client = start_helper(run, storage, ports["valid"], trust(authority))

    r = client.request("GET", f"/debug/attr/~{OWNER}/Drop")
    assert (r.status, json.loads(r.body)["attr_xml"]) == (200, "<uploadEnabled>1</uploadEnabled>")
    r = client.request("GET", f"/view/~{OWNER}/Drop/pwd/{KEY}/")
    assert r.status == 200 and "notes.txt" in r.text
    # A streamed upload goes through the same verified connection kind.
    r = client.request("PUT", f"/upload/~{OWNER}/Drop/pwd/{KEY}/sent.bin", body=b"x" * 300_000, length=False)
    assert r.status == 201, r
    assert storage.get_file(f"~{OWNER}/Drop/sent.bin") == b"x" * 300_000
    assert len(storage.logins()) == 1 and storage.logins()[0]["result"] == "ok"


@pytest.mark.parametrize(
    "case, reason",
    [
        ("unknown-authority", "unable to get local issuer certificate"),
        ("wrong-host", "hostname mismatch"),
        ("expired", "certificate has expired"),
    ],
)
def test_a_certificate_that_fails_verification_stops_the_login(run, storage, terminator, case, reason):
    ports, authority = terminator
    client = start_helper(run, storage, ports[case], trust_file(authority))

    for _ in range(2):  # no session is kept, and the next request is refused the same way
        r = client.request("GET", f"/debug/attr/~{OWNER}/Drop")
        assert r.status == 500
        assert json.loads(r.body) == {"error": f"certificate verify failed: {reason}"}
    assert client.request("GET", f"/view/~{OWNER}/Drop/pwd/{KEY}/").status == 404
    # Nothing reached the mail server: no login, so no password went to the wrong peer.
    assert storage.entries() == []
    text = r.text + run.log_text()
    for secret in (PASSWORD, "userName", "XIMSSLogin", f":{ports[case]}", KEY):
        assert secret not in text
