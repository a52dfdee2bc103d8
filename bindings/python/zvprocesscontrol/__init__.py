"""Find, close and start again the processes that run a program or use a folder.

A thin layer over libzvprocesscontrol's C interface: every answer comes from it. Text is str,
failures raise Error with the library's status and message.

    import zvprocesscontrol as zv
    records = zv.RestartList()
    report = zv.close(folder="/opt/myapp", tree=True, force=True, restart=records)
    if report.running == 0:
        update()
        records.restart()
"""

import ctypes
import ctypes.util
import os
import sys
from dataclasses import dataclass, field

__all__ = ["Error", "Process", "CloseReport", "RestartList", "RestartResult", "find", "count",
           "wait", "close"]

# The C header's values, written down once here.
_INCLUDE_CALLER = 0x1
_TREE = 0x2
_SAME_USER = 0x4
_ALLOW_BROAD = 0x8
_USING_FOLDER = 0x10
_REPORT_UNINSPECTED = 0x20
_CLOSE_FORCE = 0x1
_CLOSE_DRY_RUN = 0x2
_CLOSE_SERVICES = 0x4
_PROCESS_PATH_KNOWN = 0x1
_PROCESS_UNINSPECTED = 0x8
_PROCESS_SERVICE_NOT_STOPPED = 0x10
_PROCESS_SERVICE_SHARED = 0x20
_PROCESS_SERVICE_TRANSIENT = 0x40
_INVALID_UTF8 = 7
_RESTARTED = 1

# The words of close-process, by outcome.
OUTCOMES = {1: "closed", 2: "forced", 3: "still-running", 4: "gone", 5: "denied",
            6: "no-polite-way", 7: "spared", 8: "would-close", 9: "uninspected", 10: "stopped",
            11: "would-stop", 12: "refused", 13: "respawned"}
# What the restart of a record came to.
RESTART_OUTCOMES = {1: "restarted", 2: "not-restartable", 3: "restart-failed"}

_c = ctypes


class _Selector(_c.Structure):
    _fields_ = [("size", _c.c_uint32), ("flags", _c.c_uint32), ("name", _c.c_char_p),
                ("folder", _c.c_char_p), ("names", _c.POINTER(_c.c_char_p)),
                ("name_count", _c.c_uint32)]


class _Process(_c.Structure):
    _fields_ = [("size", _c.c_uint32), ("pid", _c.c_uint32), ("parent_pid", _c.c_uint32),
                ("flags", _c.c_uint32), ("start_time", _c.c_uint64), ("name", _c.c_char_p),
                ("path", _c.c_char_p), ("uses", _c.c_uint32), ("use_path", _c.c_char_p),
                ("description", _c.c_char_p), ("service", _c.c_char_p)]


class _FindSummary(_c.Structure):
    _fields_ = [(name, _c.c_uint32) for name in (
        "size", "found", "spared", "unreadable_paths", "unreadable_users", "uninspected")]


class _CloseOptions(_c.Structure):
    _fields_ = [("size", _c.c_uint32), ("flags", _c.c_uint32), ("timeout_ms", _c.c_uint32),
                ("restart", _c.c_void_p)]


class _CloseSummary(_c.Structure):
    _fields_ = [(name, _c.c_uint32) for name in (
        "size", "closed", "forced", "still_running", "gone", "denied", "no_polite_way",
        "spared", "would_close", "unreadable_paths", "running", "unreadable_users",
        "uninspected", "stopped", "refused", "respawned")]


class _RestartResult(_c.Structure):
    _fields_ = [("size", _c.c_uint32), ("pid", _c.c_uint32), ("new_pid", _c.c_uint32),
                ("outcome", _c.c_uint32), ("reason", _c.c_int32), ("name", _c.c_char_p),
                ("path", _c.c_char_p), ("service", _c.c_char_p)]


# The library's functions and callbacks are __cdecl on Windows too.
_FIND_CALLBACK = _c.CFUNCTYPE(_c.c_int32, _c.c_void_p, _c.POINTER(_Process))
_CLOSE_CALLBACK = _c.CFUNCTYPE(None, _c.c_void_p, _c.POINTER(_Process), _c.c_uint32)
_RESTART_CALLBACK = _c.CFUNCTYPE(None, _c.c_void_p, _c.POINTER(_RestartResult))


def _library_candidates():
    given = os.environ.get("ZVPC_LIBRARY")
    if given:
        yield given
    here = os.path.dirname(os.path.abspath(__file__))
    for name in ("libzvprocesscontrol.so.1", "libzvprocesscontrol.dll",
                 "libzvprocesscontrol.dylib"):
        yield os.path.join(here, name)
    found = ctypes.util.find_library("zvprocesscontrol")
    if found:
        yield found
    yield "libzvprocesscontrol.dll" if sys.platform == "win32" else "libzvprocesscontrol.so.1"


def _load():
    errors = []
    for candidate in _library_candidates():
        if os.path.isabs(candidate) and not os.path.exists(candidate):
            continue
        try:
            library = _c.CDLL(candidate)
        except OSError as error:
            errors.append(f"{candidate}: {error}")
            continue
        library.zvpc_status_message.restype = _c.c_char_p
        library.zvpc_status_message.argtypes = [_c.c_int32]
        return library
    raise OSError("libzvprocesscontrol could not be loaded: " + "; ".join(errors))


_library = None


def _lib():
    global _library  # loaded on first use, not at import
    if _library is None:
        _library = _load()
    return _library


class Error(Exception):
    """A call failed: status is the library's zvpc_status, str() its message."""

    def __init__(self, status, message=None):
        self.status = status
        super().__init__(message if message is not None else
                         _lib().zvpc_status_message(status).decode())


@dataclass(frozen=True)
class Process:
    pid: int
    parent_pid: int
    name: str
    path: str  # "" when it could not be read
    start_time: int = 0
    uses: int = 0  # ZVPC_USES_... bits with using_folder
    use_path: str = ""
    description: str = ""
    uninspected: bool = False  # its use of the folder could not be read
    service: str = ""  # the services a service manager runs in it, separated by "/"
    # With services: its service could not be stopped through its manager, so it was closed
    # as a program (a still-running one may be the service come back).
    service_not_stopped: bool = False
    service_shared: bool = False  # not stopped, as that would end more than was chosen
    service_transient: bool = False  # a transient unit: a restart cannot start it again


@dataclass
class CloseReport:
    processes: list = field(default_factory=list)  # (Process, outcome word)
    running: int = 0  # chosen processes still running at the end, refused and respawned included
    uninspected: int = 0  # processes whose use of the folder could not be read
    stopped: int = 0  # processes whose services were stopped through their manager
    refused: int = 0  # processes that said no to the request to close
    respawned: int = 0  # chosen processes that began during the close and still run


@dataclass(frozen=True)
class RestartResult:
    pid: int
    new_pid: int
    name: str
    outcome: str  # restarted, not-restartable, restart-failed
    reason: int  # 0, or the status that says why not
    service: str = ""  # the services started again through their manager, or ""


def _check(status):
    if status != 0:
        raise Error(status)


def _text(value):
    try:
        return value.encode("utf-8")
    except UnicodeEncodeError:
        raise Error(_INVALID_UTF8) from None


def _decode(value):
    return value.decode("utf-8", "replace") if value else ""


class _Selection:
    """A selector with the text it points to, alive for one call."""

    def __init__(self, name, folder, names, flags):
        self.name = _text(name) if name is not None else None
        self.folder = _text(os.fspath(folder)) if folder is not None else None
        self.names = [_text(each) for each in names]
        self.array = (_c.c_char_p * max(len(self.names), 1))(*self.names)
        self.selector = _Selector(_c.sizeof(_Selector), flags, self.name, self.folder,
                                  self.array, len(self.names))


def _selection(name, folder, names, tree, same_user, using_folder, include_caller,
               allow_broad, report_uninspected=False):
    if isinstance(names, str):
        names = (names,)
    flags = ((_TREE if tree else 0) | (_SAME_USER if same_user else 0) |
             (_USING_FOLDER if using_folder else 0) |
             (_INCLUDE_CALLER if include_caller else 0) | (_ALLOW_BROAD if allow_broad else 0) |
             (_REPORT_UNINSPECTED if report_uninspected and using_folder else 0))
    return _Selection(name, folder, tuple(names), flags)


def _since(record, structure, field_name):
    """Whether a record the library filled reaches the field, which a later version added."""
    offset = getattr(structure, field_name).offset
    return record.size >= offset + _c.sizeof(_c.c_char_p)


def _process(record):
    record = record.contents
    return Process(pid=record.pid, parent_pid=record.parent_pid, name=_decode(record.name),
                   path=_decode(record.path) if record.flags & _PROCESS_PATH_KNOWN else "",
                   start_time=record.start_time, uses=record.uses,
                   use_path=_decode(record.use_path), description=_decode(record.description),
                   uninspected=bool(record.flags & _PROCESS_UNINSPECTED),
                   service=_decode(record.service) if _since(record, _Process, "service") else "",
                   service_not_stopped=bool(record.flags & _PROCESS_SERVICE_NOT_STOPPED),
                   service_shared=bool(record.flags & _PROCESS_SERVICE_SHARED),
                   service_transient=bool(record.flags & _PROCESS_SERVICE_TRANSIENT))


def find(name=None, folder=None, *, names=(), tree=False, same_user=False, using_folder=False,
         include_caller=False, allow_broad=False, report_uninspected=False):
    """The running processes that the selection chooses."""
    selection = _selection(name, folder, names, tree, same_user, using_folder, include_caller,
                           allow_broad, report_uninspected)
    found = []

    def visit(_context, record):
        found.append(_process(record))
        return 0

    callback = _FIND_CALLBACK(visit)
    _check(_lib().zvpc_find(_c.byref(selection.selector), callback, None, None))
    return found


def count(name=None, folder=None, *, names=(), tree=False, same_user=False, using_folder=False,
          include_caller=False, allow_broad=False):
    """How many running processes the selection chooses. With using_folder, raises Error
    (ZVPC_ERROR_UNINSPECTED) when some processes could not be inspected."""
    selection = _selection(name, folder, names, tree, same_user, using_folder, include_caller,
                           allow_broad)
    result = _c.c_uint32()
    _check(_lib().zvpc_count(_c.byref(selection.selector), _c.byref(result)))
    return result.value


def wait(name=None, folder=None, *, timeout=10.0, names=(), tree=False, same_user=False,
         using_folder=False, include_caller=False, allow_broad=False):
    """Waits up to timeout seconds until none runs; how many ran at the last look."""
    selection = _selection(name, folder, names, tree, same_user, using_folder, include_caller,
                           allow_broad)
    still = _c.c_uint32()
    _check(_lib().zvpc_wait(_c.byref(selection.selector), _c.c_uint32(round(timeout * 1000)),
                            _c.byref(still)))
    return still.value


class RestartList:
    """What closes with restart=this list ended, to start again after the update."""

    def __init__(self):
        handle = _c.c_void_p()
        _check(_lib().zvpc_restart_list_create(_c.byref(handle)))
        self._handle = handle

    def __del__(self):
        handle = getattr(self, "_handle", None)
        if handle:
            _lib().zvpc_restart_list_free(handle)

    def restart(self):
        """Starts each record again, once, and returns a RestartResult for each."""
        results = []

        def hear(_context, record):
            record = record.contents
            results.append(RestartResult(pid=record.pid, new_pid=record.new_pid,
                                         name=_decode(record.name),
                                         outcome=RESTART_OUTCOMES.get(record.outcome, "unknown"),
                                         reason=record.reason,
                                         service=_decode(record.service)
                                         if _since(record, _RestartResult, "service") else ""))

        callback = _RESTART_CALLBACK(hear)
        _check(_lib().zvpc_restart(self._handle, callback, None, None))
        return results


def close(name=None, folder=None, *, timeout=10.0, force=False, dry_run=False, restart=None,
          names=(), tree=False, same_user=False, using_folder=False, include_caller=False,
          allow_broad=False, services=False):
    """Asks the chosen processes to close, waits up to timeout seconds in all, with force ends
    the rest; restart, a RestartList, receives what it ended. With services, a process that a
    service manager runs has its services stopped through that manager instead ("stopped")."""
    selection = _selection(name, folder, names, tree, same_user, using_folder, include_caller,
                           allow_broad, report_uninspected=True)
    options = _CloseOptions(_c.sizeof(_CloseOptions),
                            (_CLOSE_FORCE if force else 0) | (_CLOSE_DRY_RUN if dry_run else 0) |
                            (_CLOSE_SERVICES if services else 0),
                            _c.c_uint32(round(timeout * 1000)),
                            restart._handle.value if restart is not None else None)
    report = CloseReport()

    def hear(_context, record, outcome):
        report.processes.append((_process(record), OUTCOMES.get(outcome, "unknown")))

    callback = _CLOSE_CALLBACK(hear)
    summary = _CloseSummary()
    summary.size = _c.sizeof(_CloseSummary)
    _check(_lib().zvpc_close(_c.byref(selection.selector), _c.byref(options), callback, None,
                             _c.byref(summary)))
    report.running = summary.running
    report.uninspected = summary.uninspected
    report.stopped = summary.stopped
    report.refused = summary.refused
    report.respawned = summary.respawned
    return report
