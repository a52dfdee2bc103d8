"""The Python binding against the Linux build and real copies of the test fixture, under names
no other program has. ZVPC_LIBRARY names the library and ZVPC_FIXTURE the fixture program."""

import ctypes
import os
import shutil
import subprocess
import time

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
