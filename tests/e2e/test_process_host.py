"""Start-up, configuration errors, the log file and exit statuses, through the built binary."""

import datetime
import os
import re
import shutil

import pytest

from conftest import BINARY, config_text, wait_for

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) (.*)$")


def messages(log_text):
    out = []
    for line in log_text.splitlines():
        m = LINE.match(line)
        assert m, f"malformed log line: {line!r}"
        out.append((m.group(1).strip(), m.group(2)))
    return out


def test_normal_start_logs_the_sequence_and_names_the_file_by_utc_date(run):
    run.write_config()
    helper = run.start()
    run.wait_log("sweeper armed")
    today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    assert [p.name for p in run.log_files()] == [f"ovaro-gateway-helper.log.{today}"]
    got = messages(run.log_text())[:4]
    assert got == [
        ("INFO", f"tracing initialised — file logging on dir={run.log_dir}"),
        ("INFO", f"ovaro-gateway-helper starting — binding 127.0.0.1:{run.port}"),
        ("INFO", f"tracked-folders loaded count=0 path={run.state_path}"),
        ("INFO", "sweeper armed interval_s=900 max_age_s=3600"),
    ]
    assert "  INFO tracing initialised" in run.log_text().splitlines()[0]
    helper.close_stdin()
    assert helper.wait() == 0


def test_sweeper_disabled_ipv6_bind_and_state_file(run):
    run.state_path.parent.mkdir(parents=True)
    # A repeated line counts once; a blank at the end names another folder.
    run.state_path.write_bytes(b"~a@x.org/share\r\n~a@x.org/share\r\n\r\n~b@y.org/docs\r\n~b@y.org/docs \r\n")
    text = config_text(run.port, run.log_dir, run.state_path).replace(
        f'"127.0.0.1:{run.port}"', f'"[::1]:{run.port}"'
    )
    text = text.replace("[sweeper]\n", "[sweeper]\nenabled = false\n")
    run.write_config(text)
    helper = run.start()
    run.wait_log("sweeper disabled by config")
    log = run.log_text()
    assert f"ovaro-gateway-helper starting — binding [::1]:{run.port}" in log
    assert f"tracked-folders loaded count=3 path={run.state_path}" in log
    assert "sweeper armed" not in log
    helper.close_stdin()
    assert helper.wait() == 0


def test_missing_config_file_reports_and_exits_1_without_a_log(run):
    missing = run.dir / "nope.toml"
    helper = run.start(env_extra={"OVARO_GATEWAY_CONFIG": str(missing)})
    assert helper.wait() == 1
    assert helper.stderr_text() == (
        f"Error: reading config at {missing}\n\nCaused by:\n    No such file or directory (os error 2)\n"
    )
    assert not run.log_dir.exists()


@pytest.mark.parametrize(
    "name, mutate, report",
    [
        (
            "wrong_type",
            lambda t, port: t.replace(f'bind = "127.0.0.1:{port}"', "bind = 8080"),
            "    TOML parse error at line 3, column 8\n      |\n    3 | bind = 8080\n      |        ^^^^\n"
            "    invalid type: integer `8080`, expected socket address\n",
        ),
        (
            "bad_socket_address",
            lambda t, port: t.replace(f'"127.0.0.1:{port}"', '"localhost:8080"'),
            "    TOML parse error at line 3, column 8\n      |\n"
            '    3 | bind = "localhost:8080"\n      |        ^^^^^^^^^^^^^^^^\n'
            "    invalid socket address syntax\n",
        ),
        (
            "missing_section",
            lambda t, port: t.replace("[cgp]", "[cgp_old]"),
            "    missing field `cgp`\n",
        ),
    ],
)
def test_bad_configuration_gets_the_report(run, name, mutate, report):
    run.write_config(mutate(config_text(run.port, run.log_dir, run.state_path), run.port))
    helper = run.start()
    assert helper.wait() == 1
    assert helper.stderr_text() == "Error: parsing config toml\n\nCaused by:\n" + report
    assert not run.log_dir.exists()


def test_non_utf8_config_and_empty_config_variable(run):
    run.write_config(b'[server]\nbind = "\xff"\n')
    helper = run.start()
    assert helper.wait() == 1
    assert helper.stderr_text() == (
        f"Error: reading config at {run.config_path}\n\nCaused by:\n    stream did not contain valid UTF-8\n"
    )
    helper = run.start(env_extra={"OVARO_GATEWAY_CONFIG": ""})
    assert helper.wait() == 1
    assert helper.stderr_text().startswith("Error: reading config at \n\nCaused by:\n    ")


def test_config_beside_the_executable_wins_over_the_working_directory(run, tmp_path):
    bin_dir = tmp_path / "svc"
    bin_dir.mkdir()
    binary = bin_dir / "ovaro-gateway-helper"
    shutil.copy(BINARY, binary)
    # Relative log and state paths are taken from the executable's directory.
    (bin_dir / "config.toml").write_text(config_text(run.port, "logs", "state/tracked-folders.txt"))
    work = tmp_path / "work"
    work.mkdir()
    (work / "config.toml").write_text("not toml at all = = =")
    helper = run.start(config_env=False, binary=binary, cwd=work)
    wait_for(lambda: (bin_dir / "logs").exists() and any((bin_dir / "logs").iterdir()), what="log beside exe")
    run.log_dir = bin_dir / "logs"
    run.wait_log(f"tracked-folders loaded count=0 path={bin_dir}/state/tracked-folders.txt")
    helper.close_stdin()
    assert helper.wait() == 0

    # Without one beside the executable, the working directory's file is read.
    os.remove(bin_dir / "config.toml")
    helper = run.start(config_env=False, binary=binary, cwd=work)
    assert helper.wait() == 1
    assert helper.stderr_text().startswith("Error: parsing config toml\n\nCaused by:\n    TOML parse error at line 1")


def test_unrecoverable_start_up_failures_exit_101(run, tmp_path):
    run.write_config()
    helper = run.start(env_extra={"OVARO_GATEWAY_WORKER_THREADS": "zero"})
    assert helper.wait() == 101
    assert helper.stderr_text() != ""

    blocker = tmp_path / "blocker"
    blocker.write_text("a file where the log directory should go")
    run.write_config(config_text(run.port, blocker / "logs", run.state_path))
    helper = run.start()
    assert helper.wait() == 101
    err = helper.stderr_text()
    assert err.startswith(f"[ovaro-gateway-helper] cannot create log dir {blocker}/logs: Not a directory (os error 20)\n")
    assert "initializing rolling file appender failed" in err


def test_log_level_filter_applies_to_the_file(run):
    run.write_config(level="warn")
    helper = run.start()
    helper.send(b"1 INTF\n")
    assert helper.reply() == b"1 INTF 1\n"
    helper.close_stdin()
    assert helper.wait() == 0
    assert run.log_text() == ""
