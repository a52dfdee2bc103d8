"""The process-control library from Python through ctypes: a plain C interface that another
language loads by name alone. Starts a copy of the test fixture under a name no other program
has, finds it, closes it, and checks the error codes.

    python3 process_control_ctypes.py LIBRARY FIXTURE
"""

import ctypes
import os
import shutil
import subprocess
import sys
import tempfile


class Selector(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("flags", ctypes.c_uint32),
                ("name", ctypes.c_char_p), ("folder", ctypes.c_char_p)]


class Process(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("pid", ctypes.c_uint32),
                ("parent_pid", ctypes.c_uint32), ("flags", ctypes.c_uint32),
                ("start_time", ctypes.c_uint64), ("name", ctypes.c_char_p),
                ("path", ctypes.c_char_p)]


class CloseOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("flags", ctypes.c_uint32),
                ("timeout_ms", ctypes.c_uint32)]


class CloseSummary(ctypes.Structure):
    _fields_ = [(field, ctypes.c_uint32) for field in (
        "size", "closed", "forced", "still_running", "gone", "denied", "no_polite_way",
        "spared", "would_close", "unreadable_paths", "running", "unreadable_users",
        "uninspected", "stopped", "refused", "respawned")]


FIND_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.POINTER(Process))
CLOSE_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(Process),
                                  ctypes.c_uint32)
OUTCOME_CLOSED = 1
ERROR_EMPTY_NAME = 4
ERROR_INVALID_UTF8 = 7
ERROR_NOT_A_FILE_NAME = 26


def main(library_path, fixture):
    library = ctypes.CDLL(library_path)
    library.zvpc_status_message.restype = ctypes.c_char_p
    library.zvpc_status_message.argtypes = [ctypes.c_int32]
    library.zvpc_find.argtypes = [ctypes.POINTER(Selector), FIND_CALLBACK, ctypes.c_void_p,
                                  ctypes.c_void_p]
    library.zvpc_close.argtypes = [ctypes.POINTER(Selector), ctypes.POINTER(CloseOptions),
                                   CLOSE_CALLBACK, ctypes.c_void_p, ctypes.POINTER(CloseSummary)]

    name = "zvpc-py-Fixture \u00e9"
    folder = tempfile.mkdtemp(prefix="zvpc-py-")
    try:
        program = os.path.join(folder, name)
        shutil.copy(fixture, program)
        child = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert child.stdout.readline() == b"ready\n"

        found = []
        on_found = FIND_CALLBACK(lambda context, process: found.append(
            (process.contents.pid, process.contents.name.decode(),
             process.contents.path.decode())) or 0)
        # ASCII letters in any case (ZVPC_IGNORE_CASE): Linux matches exactly unless asked.
        selector = Selector(ctypes.sizeof(Selector), 0x100, "ZVPC-PY-fixture \u00e9".encode(),
                            folder.encode())
        status = library.zvpc_find(ctypes.byref(selector), on_found, None, None)
        assert status == 0, library.zvpc_status_message(status)
        assert found == [(child.pid, name, program)], found

        outcomes = []
        on_closed = CLOSE_CALLBACK(
            lambda context, process, outcome: outcomes.append((process.contents.pid, outcome)))
        options = CloseOptions(ctypes.sizeof(CloseOptions), 0, 10000)
        summary = CloseSummary(ctypes.sizeof(CloseSummary))
        status = library.zvpc_close(ctypes.byref(selector), ctypes.byref(options), on_closed,
                                    None, ctypes.byref(summary))
        assert status == 0, library.zvpc_status_message(status)
        assert outcomes == [(child.pid, OUTCOME_CLOSED)], outcomes
        assert summary.closed == 1 and summary.running == 0
        assert summary.refused == 0 and summary.respawned == 0
        assert child.wait(timeout=10) != 0  # ended by SIGTERM

        for text, expected in ((b"", ERROR_EMPTY_NAME), (b"\xff", ERROR_INVALID_UTF8),
                               (b"/opt/zvpc-c/app", ERROR_NOT_A_FILE_NAME)):
            bad = Selector(ctypes.sizeof(Selector), 0, text, None)
            assert library.zvpc_find(ctypes.byref(bad), on_found, None, None) == expected
        assert library.zvpc_status_message(ERROR_EMPTY_NAME) == b"The program name is empty."
    finally:
        shutil.rmtree(folder)
    print("ctypes: found, closed and refused as expected")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
