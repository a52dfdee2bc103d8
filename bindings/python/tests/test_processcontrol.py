"""The Python binding against the Linux build and real copies of the test fixture, under names
no other program has. ZVPC_LIBRARY names the library and ZVPC_FIXTURE the fixture program."""

import ctypes
import os
import shutil
import signal
import subprocess
import threading
import time
from datetime import datetime, timedelta, timezone
from fractions import Fraction

import pytest

import zvprocesscontrol as zv


@pytest.fixture
def start(tmp_path):
    """Starts a copy of the fixture as tmp_path/NAME with arguments; stops them all after."""
    children = []

    def started(name, *arguments):
        program = tmp_path / name
        if not program.exists():
            shutil.copy(os.environ["ZVPC_FIXTURE"], program)
        child = subprocess.Popen([str(program), *arguments], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE)
        assert child.stdout.readline() == b"ready\n"
        children.append(child)
        return child

    yield started
    for child in children:
        child.kill()
        child.wait()


def test_finds_and_counts_a_program_by_name_and_folder(start, tmp_path):
    child = start("zvpc-py-find")
    found = zv.find("zvpc-py-find")
    assert [(process.pid, process.path, process.name) for process in found] == [
        (child.pid, str(tmp_path / "zvpc-py-find"), "zvpc-py-find")]
    assert found[0].parent_pid == os.getpid()
    assert zv.count(folder=tmp_path, names=["zvpc-py-none", "zvpc-py-find"]) == 1
    assert zv.count("zvpc-py-none") == 0


def test_closes_politely_and_by_force(start):
    polite = start("zvpc-py-polite")
    deaf = start("zvpc-py-deaf", "--ignore-term")
    report = zv.close(names=["zvpc-py-polite", "zvpc-py-deaf"], timeout=0.3)
    assert sorted((process.pid, outcome) for process, outcome in report.processes) == sorted(
        [(polite.pid, "closed"), (deaf.pid, "still-running")])
    assert report.running == 1
    report = zv.close("zvpc-py-deaf", timeout=0.3, force=True)
    assert [(process.pid, outcome) for process, outcome in report.processes] == [
        (deaf.pid, "forced")]
    assert report.running == 0
    assert zv.wait("zvpc-py-deaf", timeout=1) == 0


def test_a_close_of_a_folder_names_every_file_used_and_settles_as_asked(start, tmp_path):
    data = tmp_path / "data.txt"
    data.write_text("zvpc")
    child = start("zvpc-py-uses", "--open", str(data))
    [record] = [process for process in zv.find(folder=tmp_path, using_folder=True)
                if process.pid == child.pid]
    assert record.use_paths[0] == record.use_path
    assert set(record.use_paths) == {str(tmp_path / "zvpc-py-uses"), str(data)}
    report = zv.close(folder=tmp_path, using_folder=True, settle=0, timeout=5)
    assert [(process.pid, outcome) for process, outcome in report.processes] == [
        (child.pid, "closed")]
    assert (report.running, report.held_files) == (0, 0)
    with pytest.raises(zv.Error):
        zv.close(folder=tmp_path, settle=-1)


def test_a_program_whose_executable_was_replaced_is_outdated_and_closes(start, tmp_path):
    child = start("zvpc-py-outdated")
    program = tmp_path / "zvpc-py-outdated"
    assert zv.find("zvpc-py-outdated", outdated=True) == []
    shutil.copy(program, tmp_path / "new")
    os.replace(tmp_path / "new", program)
    [record] = zv.find("zvpc-py-outdated", outdated=True)
    assert (record.pid, record.uses, record.use_paths, record.outdated_count,
            record.needs_reboot) == (child.pid, 1, (str(program),), 1, False)
    assert zv.count("zvpc-py-outdated", outdated=True) == 1
    report = zv.close("zvpc-py-outdated", outdated=True, settle=0)
    assert [(process.pid, outcome) for process, outcome in report.processes] == [
        (child.pid, "closed")]
    assert report.needs_reboot == 0


def test_a_program_that_no_manager_runs_has_no_service_and_closes_as_ever(start):
    child = start("zvpc-py-plain")
    assert [process.service for process in zv.find("zvpc-py-plain")] == [""]
    report = zv.close("zvpc-py-plain", services=True, timeout=5)
    assert [(process.pid, outcome) for process, outcome in report.processes] == [
        (child.pid, "closed")]
    assert report.stopped == 0


def test_a_restart_brings_a_closed_program_back(start, tmp_path):
    alive = tmp_path / "alive"
    alive.write_text("\n")
    child = start("zvpc-py-restart", "--while", str(alive))
    records = zv.RestartList()
    report = zv.close("zvpc-py-restart", restart=records)
    assert [outcome for _, outcome in report.processes] == ["closed"]
    child.wait()
    try:
        results = records.restart()
        assert [(result.pid, result.outcome, result.reason) for result in results] == [
            (child.pid, "restarted", 0)]
        again = zv.find("zvpc-py-restart")
        assert [process.pid for process in again] == [results[0].new_pid]
        assert records.restart() == []
    finally:
        alive.unlink()
    deadline = time.monotonic() + 10
    while zv.count("zvpc-py-restart") and time.monotonic() < deadline:
        time.sleep(0.05)


@pytest.mark.parametrize("call", [zv.find, zv.count, zv.close])
def test_a_bad_folder_or_name_raises_the_librarys_status_and_message(call, tmp_path):
    with pytest.raises(zv.Error) as raised:
        call(folder=tmp_path / "missing")
    assert raised.value.status == 6
    assert str(raised.value) == "The folder does not exist or is not a folder."
    with pytest.raises(zv.Error) as raised:
        call(folder="/")
    assert raised.value.status == 16
    # ZVPC_ERROR_NOT_A_FILE_NAME: a path would match no process.
    with pytest.raises(zv.Error) as raised:
        call("/opt/zvpc-py/app")
    assert raised.value.status == 26


def test_text_that_is_not_valid_is_refused_before_the_call():
    with pytest.raises(zv.Error) as raised:
        zv.count("zvpc-py-\udc80")
    assert raised.value.status == 7
    with pytest.raises(zv.Error) as raised:
        zv.find()
    assert raised.value.status == 3


@pytest.mark.parametrize("flag, field_name", [
    (0x10, "service_not_stopped"), (0x20, "service_shared"), (0x40, "service_transient")])
def test_each_service_flag_of_a_record_sets_its_own_field(flag, field_name):
    # No service manager runs here to set them: a record as the library gives one.
    record = zv._Process(size=ctypes.sizeof(zv._Process), pid=1, flags=flag | 0x1, name=b"unit",
                         path=b"/unit", service=b"unit.service")
    process = zv._process(ctypes.pointer(record))
    flags = {name: getattr(process, name) for name in (
        "service_not_stopped", "service_shared", "service_transient")}
    assert flags == {name: name == field_name for name in flags}


@pytest.mark.parametrize("call", [zv.find, zv.count, zv.wait, zv.close])
@pytest.mark.parametrize("how", ["name", "names", "folder"])
def test_a_nul_inside_a_text_is_refused_before_the_call(call, how, start, tmp_path):
    # C would read up to the NUL and choose this program, or everything under tmp_path.
    child = start("zvpc-py-nul")
    selection = {"name": {"name": "zvpc-py-nul\0zzz"},
                 "names": {"names": ["zvpc-py-none", "zvpc-py-nul\0zzz"]},
                 "folder": {"folder": f"{tmp_path}\0/sub"}}[how]
    with pytest.raises(zv.Error, match="NUL") as raised:
        call(**selection)
    assert raised.value.status == 7
    assert child.poll() is None


@pytest.mark.parametrize("call", [zv.wait, zv.close])
@pytest.mark.parametrize("timeout, error, words", [
    (-1, zv.Error, "must not be negative"),
    (-0.0001, zv.Error, "must not be negative"),
    (float("-inf"), zv.Error, "must not be negative"),
    (86400.0005, zv.Error, "longer than one day"),
    (4294967.5, zv.Error, "longer than one day"),  # wrapped to 0.24 s in 32 bits
    (float("inf"), zv.Error, "longer than one day"),
    (timedelta(days=1, microseconds=1), zv.Error, "longer than one day"),
    (float("nan"), ValueError, "NaN"),
    (None, TypeError, "number of seconds"),
    (True, TypeError, "number of seconds"),
    ("1", TypeError, "number of seconds"),
])
def test_a_bad_timeout_is_refused_before_the_call(call, timeout, error, words):
    with pytest.raises(error, match=words):
        call("zvpc-py-none", timeout=timeout)


@pytest.mark.parametrize("timeout, milliseconds", [
    (0, 0), (1e-9, 1), (0.0011, 2), (1.1, 1100), (Fraction(1, 3), 334), (86400, 86400000),
    (timedelta(microseconds=1), 1), (timedelta(days=1), 86400000)])
def test_a_timeout_is_rounded_up_to_whole_milliseconds(timeout, milliseconds):
    assert zv._milliseconds(timeout) == milliseconds


def test_a_tiny_timeout_still_waits_and_answers():
    assert zv.wait("zvpc-py-none", timeout=1e-9) == 0


@pytest.mark.parametrize("named, content", [
    (True, None), (True, b"not a library"), (False, None)])
def test_a_library_that_cannot_be_loaded_is_named_with_the_ways_to_name_another(
        named, content, tmp_path, monkeypatch):
    library = tmp_path / "libzvprocesscontrol.so.1"
    if content is not None:
        library.write_bytes(content)
    if named:
        monkeypatch.setenv("ZVPC_LIBRARY", str(library))
    else:
        monkeypatch.delenv("ZVPC_LIBRARY", raising=False)
        monkeypatch.setattr(zv, "_library_candidates", lambda: [str(library)])
    with pytest.raises(OSError) as raised:
        zv._load()
    message = str(raised.value)
    assert str(library) in message
    assert "ZVPC_LIBRARY" in message and "LD_LIBRARY_PATH" in message


def test_a_restart_list_in_a_with_block_is_freed_after_it_and_refuses_use(start):
    child = start("zvpc-py-freed")
    with zv.RestartList() as records:
        assert not records.freed
    assert records.freed
    with pytest.raises(ValueError, match="freed"):
        records.restart()
    with pytest.raises(ValueError, match="freed"):
        zv.close("zvpc-py-freed", restart=records)
    assert child.poll() is None
    records.free()
    assert (os.path.exists(os.path.join(os.path.dirname(zv.__file__), "py.typed")))


@pytest.mark.parametrize("outcome, flags, word", [
    (3, 0, "still-running"), (6, 0, "still-running"), (6, 0x1, "still-running"),
    (6, 0x2, "still-running"), (6, 0x3, "would-force"), (8, 0x3, "would-close"),
    (12, 0, "refused"), (13, 0, "respawned"), (14, 0, "needs-reboot"), (99, 0, "unknown")])
def test_each_outcome_reads_as_close_process_says_it(outcome, flags, word):
    assert zv._outcome_word(outcome, flags) == word


def test_a_process_has_its_start_time_in_utc(start):
    before = datetime.now(timezone.utc)
    start("zvpc-py-started")
    [process] = zv.find("zvpc-py-started")
    assert process.start_time > 0
    assert process.started.tzinfo == timezone.utc
    # The system counts from a boot time in whole seconds.
    assert before - timedelta(seconds=2) <= process.started
    assert process.started <= datetime.now(timezone.utc) + timedelta(seconds=2)


_STARTED_MS = 1767225600123  # 2026-01-01 00:00:00.123 UTC


@pytest.mark.parametrize("size, started_ms, started", [
    (ctypes.sizeof(zv._Process), _STARTED_MS,
     datetime(2026, 1, 1, 0, 0, 0, 123000, tzinfo=timezone.utc)),
    (ctypes.sizeof(zv._Process), 0, None),
    (zv._Process.started_unix_ms.offset, _STARTED_MS, None)])  # a 1.7 record
def test_a_records_start_is_read_only_when_known_and_within_its_size(size, started_ms, started):
    record = zv._Process(size=size, pid=1, flags=0x1, name=b"app", path=b"/app",
                         start_time=5, started_unix_ms=started_ms)
    process = zv._process(ctypes.pointer(record))
    assert (process.start_time, process.started) == (5, started)


def test_an_error_in_a_callback_reaches_the_caller_once_the_rest_is_reported(start,
                                                                             monkeypatch):
    children = {start(name).pid for name in ("zvpc-py-raise-a", "zvpc-py-raise-b")}
    heard = []

    def first_fails(record):
        heard.append(record)
        if len(heard) == 1:
            raise RuntimeError("zvpc-py: the first record fails")
        return read(record)

    read = zv._process
    monkeypatch.setattr(zv, "_process", first_fails)
    with pytest.raises(RuntimeError, match="first record") as raised:
        zv.close(names=["zvpc-py-raise-a", "zvpc-py-raise-b"], timeout=5)
    [(process, outcome)] = raised.value.report.processes
    assert process.pid in children and outcome == "closed"
    assert zv.count(names=["zvpc-py-raise-a", "zvpc-py-raise-b"]) == 0


def test_a_ctrl_c_during_a_close_reaches_the_caller_with_what_was_done(start):
    polite = start("zvpc-py-interrupted")
    # It holds the close open until the deadline, well after the Ctrl+C.
    deaf = start("zvpc-py-interrupted-deaf", "--ignore-term")

    def interrupt_once_asked():
        polite.stdout.read()  # its end closes the pipe
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt_once_asked, daemon=True).start()
    with pytest.raises(KeyboardInterrupt) as raised:
        zv.close(names=["zvpc-py-interrupted", "zvpc-py-interrupted-deaf"], timeout=2,
                 force=True)
    assert sorted((process.pid, outcome) for process, outcome in
                  raised.value.report.processes) == sorted(
        [(polite.pid, "closed"), (deaf.pid, "forced")])
    assert raised.value.report.running == 0
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_two_threads_close_into_one_restart_list_and_each_program_restarts_once(start,
                                                                               tmp_path):
    alive = tmp_path / "alive"
    alive.write_text("\n")
    rounds = 4
    sides = [[f"zvpc-py-share-{side}{round}" for round in range(rounds)] for side in "ab"]
    children = {name: start(name, "--while", str(alive)) for names in sides for name in names}
    records = zv.RestartList()
    outcomes, failures = {}, []

    def close_each(names):
        try:
            for name in names:
                report = zv.close(name, restart=records, timeout=5)
                outcomes.update((process.pid, outcome) for process, outcome in report.processes)
        except BaseException as error:  # reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=close_each, args=(names,)) for names in sides]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert outcomes == {child.pid: "closed" for child in children.values()}
    try:
        results = records.restart()
        assert sorted((result.pid, result.name, result.outcome) for result in results) == sorted(
            (child.pid, name, "restarted") for name, child in children.items())
    finally:
        alive.unlink()
    assert zv.wait(names=list(children), timeout=10) == 0


def test_a_restart_list_freed_while_another_thread_closes_into_it_is_freed_after_that_close(
        start):
    polite = start("zvpc-py-free-midway")
    # It holds the close open until the deadline, well after the free.
    deaf = start("zvpc-py-free-midway-deaf", "--ignore-term")
    records = zv.RestartList()
    reports, failures = [], []

    def close_both():
        try:
            reports.append(zv.close(names=["zvpc-py-free-midway", "zvpc-py-free-midway-deaf"],
                                    restart=records, timeout=1, force=True))
        except BaseException as error:  # reported by the main thread
            failures.append(error)

    closing = threading.Thread(target=close_both)
    closing.start()
    polite.stdout.read()  # its end closes the pipe: the close is under way
    records.free()
    assert records.freed
    closing.join()
    assert failures == []
    assert sorted((process.pid, outcome) for process, outcome in reports[0].processes) == sorted(
        [(polite.pid, "closed"), (deaf.pid, "forced")])
    with pytest.raises(ValueError, match="freed"):
        records.restart()
