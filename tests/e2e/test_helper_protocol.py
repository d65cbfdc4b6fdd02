"""The mail server's helper protocol over a pipe, and the three ways it ends the process."""

import subprocess
import sys
import time

import pytest

from conftest import BINARY, wait_for


@pytest.fixture
def helper(run):
    run.write_config()
    h = run.start()
    run.wait_log("sweeper armed")
    return h


def test_requests_are_answered_in_order_and_oob_lines_are_not(run, helper):
    helper.send(b"1 INTF\n1 intf extra words\r\nabc INTF\n* keepalive\n\n2 REQ x\n3 user\n4  INTF\n *x\n*keepalive\n")
    want = [
        b"1 INTF 1\n",
        b"1 INTF 1\n",
        b"abc INTF 1\n",
        b"2 ERROR stdin_req_not_implemented\n",
        b"3 ERROR stdin_req_not_implemented\n",
        b"4 ERROR bad_verb\n",
        b" ERROR bad_verb\n",
        b"*keepalive ERROR bad_verb\n",
    ]
    assert [helper.reply() for _ in want] == want
    helper.no_reply()
    run.wait_log("stdin in: seq=3 verb=USER")
    log = run.log_text()
    assert "DEBUG stdin oob: * keepalive" in log
    assert "  INFO stdin in: seq=1 verb=INTF" in log


def test_quit_replies_then_exits_0(helper):
    helper.send(b"5 QUIT\n")
    started = time.monotonic()
    assert helper.reply() == b"5 OK\n"
    assert helper.wait() == 0
    assert time.monotonic() - started >= 0.04
    assert "[ovaro-gateway-helper] QUIT from CGP (seq=5) — replying OK and exiting\n" in helper.stderr_text()


def test_last_line_without_line_feed_is_answered_then_eof_exits(helper):
    helper.send(b"9 INTF")
    helper.close_stdin()
    assert helper.reply() == b"9 INTF 1\n"
    assert helper.wait() == 0
    assert helper.stderr_text().endswith("[ovaro-gateway-helper] stdin EOF — CGP shutdown, exiting\n")


def test_invalid_utf8_line_ends_the_process(helper):
    helper.send(b"1 INTF\n2 \xff\xfe INTF\n3 INTF\n")
    assert helper.reply() == b"1 INTF 1\n"
    assert helper.wait() == 0
    assert "[ovaro-gateway-helper] stdin read error (stream did not contain valid UTF-8) — exiting\n" in (
        helper.stderr_text()
    )
    assert helper.stdout.empty()


def test_control_characters_cannot_forge_log_lines(run, helper):
    helper.send(b"a\x1b[31m\rFAKE INTF\n")
    assert helper.reply() == b"a\x1b[31m\rFAKE INTF 1\n"
    run.wait_log("stdin in: seq=a")
    line = [l for l in run.log_text().splitlines() if "stdin in: seq=a" in l][0]
    assert line.endswith("stdin in: seq=a\\x1b[31m\\rFAKE verb=INTF")


def test_watchdog_reports_its_parent(helper):
    wait_for(lambda: "parent-watchdog armed" in helper.stderr_text(), what="watchdog line")
    assert f"[ovaro-gateway-helper] parent-watchdog armed for PPID {__import__('os').getpid()} " in (
        helper.stderr_text()
    )


def test_end_of_input_during_start_up_exits_0(run):
    run.write_config()
    h = run.start()
    h.close_stdin()
    assert h.wait() == 0


@pytest.mark.slow
def test_watchdog_follows_a_dead_parent_out(run):
    """The parent exits; after the grace period and ten missing checks the helper ends itself."""
    run.write_config()
    # An intermediate parent starts the helper (its standard input still our pipe) and exits.
    parent = subprocess.Popen(
        [sys.executable, "-c",
         "import subprocess,sys,time; subprocess.Popen([sys.argv[1]]); time.sleep(2)", str(BINARY)],
        stdin=subprocess.PIPE, stderr=subprocess.PIPE,
        env={"OVARO_GATEWAY_CONFIG": str(run.config_path), "OVARO_GATEWAY_WORKER_THREADS": "1"},
    )
    parent.wait(timeout=30)  # reaped: the parent id is gone from the process table
    started = time.monotonic()
    err = parent.stderr.read(  # the helper holds the pipe until it ends
    ).decode()
    elapsed = time.monotonic() - started
    parent.stdin.close()
    assert "parent-watchdog: grace period over, arming poll loop" in err
    assert "— following it out after 10 consecutive misses" in err
    assert "watchdog tick #10: snap=false" in err
    assert 80 < elapsed < 120
