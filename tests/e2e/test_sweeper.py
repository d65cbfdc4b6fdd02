"""The background sweeper against the storage fake: stale temporary copies and autosaves of the
tracked folders go, everything else stays, failures are logged and the passes go on. The pause
before the first pass is shortened through the configuration."""

import datetime
import re
import time

from clients import Http1Client
from conftest import wait_for

A = "~owner@example.test"
OLD = "20200101T000000"


def start(run, start_server, folders, extra):
    """A helper whose state file names `folders`, with `extra` sweeper settings."""
    run.state_path.parent.mkdir(parents=True, exist_ok=True)
    run.state_path.write_text("".join(f + "\n" for f in folders))
    return start_server(extra=extra)


def test_a_pass_removes_stale_candidates_of_every_tracked_folder(run, storage, start_server):
    now = time.time()
    docs, other = f"{A}/Team/Docs", f"{A}/Other"
    keep = {
        f"{docs}/report.docx": OLD,
        f"{docs}/.ovaro-tmp": OLD,  # ten bytes: no candidate
        f"{docs}/.ovaro-autosave": OLD,
        f"{docs}/.ovaro-tmp-9-young.docx": now - 60,
        f"{docs}/.ovaro-tmp-9-future.docx": now + 86400,
        f"{other}/plain.txt": OLD,
    }
    gone = {
        f"{docs}/.ovaro-tmp-1-a.docx": OLD,
        f"{docs}/.ovaro-autosave-x": OLD,
        f"{docs}/.ovaro-tmp-2-unreadable.docx": "2025O101T120000",
        f"{docs}/.ovaro-tmp-3-short.docx": "2025010",
        f"{docs}/.ovaro-tmp-4-before-1970.docx": "19691231T235959",
        f"{other}/.ovaro-tmp-5-b.odt": now - 7200,
    }
    for path, t in {**keep, **gone}.items():
        storage.put_file(path, b"x", time_modified=t)
    storage.mkdir(f"{docs}/.ovaro-autosave-folder", time_modified=OLD)  # a folder entry is a candidate too
    gone[f"{docs}/.ovaro-autosave-folder"] = OLD
    storage.fail_command("file is locked", num="530", command="fileRemove", count=1)

    # The missing folder fails its listing; the pass goes on with the next one.
    start(run, start_server, [docs, f"{A}/Missing", other], "start_delay_seconds = 0\ninterval_seconds = 3600\n")
    run.wait_log("sweeper: tick done")
    # Folders are swept one after the other in no fixed order.
    log = run.log_text()
    assert re.search(r"INFO sweeper: tick starting folders=3", log)
    assert re.search(r"WARN sweeper: folder failed folder=~owner@example.test/Missing "
                     r"err=CGP error 512: file not found", log)
    # The one refused removal is logged and its candidate stays for the next pass.
    [failed] = re.findall(r"WARN sweeper: remove failed path=(\S+) "
                          r"err=CGP error 530: file is locked", log)
    assert failed in gone
    assert f"INFO sweeper: tick done removed={len(gone) - 1}" in log
    for path in keep:
        assert storage.exists(path), path
    assert [p for p in gone if storage.exists(p)] == [failed]
    removed = re.findall(r"DEBUG sweeper: removed path=(\S+)", log)
    assert sorted(removed) == sorted(p for p in gone if p != failed)
    swept = dict(re.findall(r"INFO sweeper: folder swept folder=(\S+) removed=(\d+)", log))
    assert sum(map(int, swept.values())) == len(removed) and set(swept) <= {docs, other}


def test_an_empty_tracked_set_only_logs_the_skip_and_waits_the_interval(run, storage, start_server):
    start(run, start_server, [], "start_delay_seconds = 0\ninterval_seconds = 1\n")
    skip = "DEBUG sweeper: no tracked folders yet, skipping tick"
    wait_for(lambda: run.log_text().count(skip) >= 2, what="two passes")
    stamps = [
        datetime.datetime.fromisoformat(line.split(" ", 1)[0].rstrip("Z"))
        for line in run.log_text().splitlines()
        if line.endswith(skip)
    ]
    assert stamps[1] - stamps[0] >= datetime.timedelta(seconds=1)
    assert not storage.sync_requests()


def test_a_folder_is_tracked_under_its_name_as_written(run, storage, start_server):
    """Blanks at either end belong to a folder's name: after a restart the sweeper visits the folder
    that was tracked, not a trimmed name that does not exist."""
    folder = "~a@b/Docs "
    storage.mkdir(folder, attrs_xml="<key>K1</key><uploadEnabled>1</uploadEnabled>")
    storage.put_file(f"{folder}/a.docx", b"x")
    storage.put_file(f"{folder}/.ovaro-tmp-1-a.docx", b"x", time_modified=OLD)
    start_server(extra="start_delay_seconds = 3600\n")
    assert Http1Client(run.port).request("GET", "/edit-in/~a@b/Docs%20/pwd/K1/a.docx").status == 200
    assert run.state_path.read_text() == f"{folder}\n"

    run.helper.stop()
    storage.clear_journal()
    start_server(extra="start_delay_seconds = 0\ninterval_seconds = 3600\n")
    run.wait_log("sweeper: tick done")
    assert "tracked-folders loaded count=1" in run.log_text()
    listed = [r["document"] for r in storage.sync_requests() if "<fileList" in r["document"]]
    assert len(listed) == 1 and f'directory="{folder}"' in listed[0]
    assert not storage.exists(f"{folder}/.ovaro-tmp-1-a.docx")
