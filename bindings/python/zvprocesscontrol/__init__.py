"""Find, close and start again the processes that run a program or use a folder.

A thin layer over libzvprocesscontrol's C interface: every answer comes from it. Text is str,
failures raise Error with the library's status and message.

    import zvprocesscontrol as zv
    with zv.RestartList() as records:
        report = zv.close(folder=app_folder, tree=True, force=True, restart=records)
        if report.running == 0:
            update()
            records.restart()
"""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import datetime
import math
import numbers
import os
import signal
import sys
import threading
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any, Callable, Iterable, Iterator, List, Optional, Tuple, Union

__all__ = ["Error", "Process", "CloseReport", "RestartList", "RestartResult", "find", "count",
           "wait", "close"]

# The C header's values, written down once here.
_INCLUDE_CALLER = 0x1
_TREE = 0x2
_SAME_USER = 0x4
_ALLOW_BROAD = 0x8
_USING_FOLDER = 0x10
_REPORT_UNINSPECTED = 0x20
_IGNORE_CASE = 0x100
_OUTDATED = 0x200
_CLOSE_FORCE = 0x1
_CLOSE_DRY_RUN = 0x2
_CLOSE_SERVICES = 0x4
_PROCESS_PATH_KNOWN = 0x1
_PROCESS_UNINSPECTED = 0x8
_PROCESS_SERVICE_NOT_STOPPED = 0x10
_PROCESS_SERVICE_SHARED = 0x20
_PROCESS_SERVICE_TRANSIENT = 0x40
_PROCESS_SERVICE_STOPPING = 0x100
_PROCESS_NEEDS_REBOOT = 0x200
_SETTLE_NONE = 0xFFFFFFFF
_INVALID_UTF8 = 7
_TIMEOUT_OUT_OF_RANGE = 11
_TIMEOUT_MAX_MS = 86400000
_OUTCOME_NO_POLITE_WAY = 6
_RESTARTED = 1

# The words of close-process, by outcome. ZVPC_OUTCOME_NO_POLITE_WAY (6) reads as
# still-running, or would-force in a dry run with force; CloseReport.no_polite_way counts it.
OUTCOMES = {1: "closed", 2: "forced", 3: "still-running", 4: "gone", 5: "denied",
            6: "still-running", 7: "spared", 8: "would-close", 9: "uninspected", 10: "stopped",
            11: "would-stop", 12: "refused", 13: "respawned", 14: "needs-reboot"}
# What the restart of a record came to.
RESTART_OUTCOMES = {1: "restarted", 2: "not-restartable", 3: "restart-failed"}

_c = ctypes

Text = Union[str, "os.PathLike[str]"]
Seconds = Union[float, int, datetime.timedelta]


class _Selector(_c.Structure):
    _fields_ = [("size", _c.c_uint32), ("flags", _c.c_uint32), ("name", _c.c_char_p),
                ("folder", _c.c_char_p), ("names", _c.POINTER(_c.c_char_p)),
                ("name_count", _c.c_uint32)]


class _Process(_c.Structure):
    _fields_ = [("size", _c.c_uint32), ("pid", _c.c_uint32), ("parent_pid", _c.c_uint32),
                ("flags", _c.c_uint32), ("start_time", _c.c_uint64), ("name", _c.c_char_p),
                ("path", _c.c_char_p), ("uses", _c.c_uint32), ("use_path", _c.c_char_p),
                ("description", _c.c_char_p), ("service", _c.c_char_p), ("user", _c.c_char_p),
                ("started_unix_ms", _c.c_uint64), ("use_paths", _c.POINTER(_c.c_char_p)),
                ("use_path_count", _c.c_uint32), ("parent_name", _c.c_char_p),
                ("parent_path", _c.c_char_p), ("outdated_count", _c.c_uint32)]


class _FindSummary(_c.Structure):
    _fields_ = [(name, _c.c_uint32) for name in (
        "size", "found", "spared", "unreadable_paths", "unreadable_users", "uninspected",
        "held_files")]


class _CloseOptions(_c.Structure):
    _fields_ = [("size", _c.c_uint32), ("flags", _c.c_uint32), ("timeout_ms", _c.c_uint32),
                ("restart", _c.c_void_p), ("settle_ms", _c.c_uint32)]


class _CloseSummary(_c.Structure):
    _fields_ = [(name, _c.c_uint32) for name in (
        "size", "closed", "forced", "still_running", "gone", "denied", "no_polite_way",
        "spared", "would_close", "unreadable_paths", "running", "unreadable_users",
        "uninspected", "stopped", "refused", "respawned", "held_files", "needs_reboot")]


class _RestartResult(_c.Structure):
    _fields_ = [("size", _c.c_uint32), ("pid", _c.c_uint32), ("new_pid", _c.c_uint32),
                ("outcome", _c.c_uint32), ("reason", _c.c_int32), ("name", _c.c_char_p),
                ("path", _c.c_char_p), ("service", _c.c_char_p)]


# The library's functions and callbacks are __cdecl on Windows too.
_FIND_CALLBACK = _c.CFUNCTYPE(_c.c_int32, _c.c_void_p, _c.POINTER(_Process))
_CLOSE_CALLBACK = _c.CFUNCTYPE(None, _c.c_void_p, _c.POINTER(_Process), _c.c_uint32)
_RESTART_CALLBACK = _c.CFUNCTYPE(None, _c.c_void_p, _c.POINTER(_RestartResult))

# The library's file name, and the loader's own search path, which the last candidates go
# through.
if sys.platform == "win32":
    _LIBRARY_NAME, _LOADER_PATH = "libzvprocesscontrol.dll", "PATH"
elif sys.platform == "darwin":
    _LIBRARY_NAME, _LOADER_PATH = "libzvprocesscontrol.dylib", "DYLD_LIBRARY_PATH"
else:
    _LIBRARY_NAME, _LOADER_PATH = "libzvprocesscontrol.so.1", "LD_LIBRARY_PATH"


def _library_candidates() -> Iterable[str]:
    yield os.path.join(os.path.dirname(os.path.abspath(__file__)), _LIBRARY_NAME)
    # On Windows find_library looks through PATH, which LoadLibraryEx no longer searches.
    found = ctypes.util.find_library(_LIBRARY_NAME if sys.platform == "win32" else
                                     "zvprocesscontrol")
    if found:
        yield found
    yield _LIBRARY_NAME


def _load() -> ctypes.CDLL:
    given = os.environ.get("ZVPC_LIBRARY")
    # A library that was named is the only one taken: another one found instead would hide
    # the mistake.
    candidates = [given] if given else list(_library_candidates())
    errors = []
    for candidate in candidates:
        if os.path.isabs(candidate) and not os.path.exists(candidate):
            errors.append(f"{candidate}: no such file")
            continue
        try:
            library = _c.CDLL(candidate)
        except OSError as error:
            errors.append(f"{candidate}: {error}")
            continue
        library.zvpc_status_message.restype = _c.c_char_p
        library.zvpc_status_message.argtypes = [_c.c_int32]
        return library
    where = (f"ZVPC_LIBRARY names {given!r}" if given else
             f"ZVPC_LIBRARY is not set, so the package's folder and then the system loader's "
             f"search ({_LOADER_PATH} and the installed libraries) were tried")
    installed = "" if sys.platform == "win32" else ", or install it (cmake --install, ldconfig)"
    raise OSError(f"libzvprocesscontrol could not be loaded: {where}. Tried: " +
                  "; ".join(errors) + ". Set ZVPC_LIBRARY to the library's full path "
                  f"(e.g. build/release/lib/{_LIBRARY_NAME}), put its folder in "
                  f"{_LOADER_PATH}{installed}.")


_library = None


def _lib() -> ctypes.CDLL:
    global _library  # loaded on first use, not at import
    if _library is None:
        _library = _load()
    return _library


class Error(Exception):
    """A call failed: status is the library's zvpc_status, str() its message."""

    status: int

    def __init__(self, status: int, message: Optional[str] = None) -> None:
        self.status = status
        super().__init__(message if message is not None else
                         _lib().zvpc_status_message(status).decode())


@dataclass(frozen=True)
class Process:
    pid: int
    parent_pid: int
    name: str
    path: str  # "" when it could not be read
    start_time: int = 0  # raw: clock ticks since boot (Linux), 100 ns since 1601 (Windows)
    uses: int = 0  # ZVPC_USES_... bits with using_folder
    use_path: str = ""
    description: str = ""  # Windows: the program's FileDescription, or ""
    uninspected: bool = False  # its use of the folder could not be read
    service: str = ""  # the services a service manager runs in it, separated by "/"
    # With services: its service could not be stopped through its manager, so it was closed
    # as a program (a still-running one may be the service come back).
    service_not_stopped: bool = False
    service_shared: bool = False  # not stopped, as that would end more than was chosen
    service_transient: bool = False  # a transient unit: a restart cannot start it again
    user: str = ""  # who runs it, or "" when that could not be read
    started: Optional[datetime.datetime] = None  # when it started (UTC), None when unknown
    use_paths: Tuple[str, ...] = ()  # every path inside the folder that it uses, use_path first
    # With services: its services were still stopping at the deadline.
    service_stopping: bool = False
    # Of one that came back during a close (respawned): the process that started it, or "".
    parent_name: str = ""
    parent_path: str = ""
    # With outdated: how many outdated files it runs, of which use_paths names the first (at most
    # 8), and whether a close leaves it alone (PID 1, a container's first process, systemd).
    outdated_count: int = 0
    needs_reboot: bool = False


@dataclass
class CloseReport:
    processes: List[Tuple[Process, str]] = field(default_factory=list)  # (Process, outcome)
    running: int = 0  # chosen processes still running at the end, refused and respawned included
    uninspected: int = 0  # processes whose use of the folder could not be read
    stopped: int = 0  # processes whose services were stopped through their manager
    refused: int = 0  # processes that said no to the request to close
    respawned: int = 0  # chosen processes that began during the close and still run
    no_polite_way: int = 0  # still running with no way to be asked (Windows, no window)
    # Files of the folder held by a process none could see, or not asked in time: as uninspected,
    # no clean answer.
    held_files: int = 0
    needs_reboot: int = 0  # with outdated: processes left alone as "needs-reboot"


@dataclass(frozen=True)
class RestartResult:
    pid: int
    new_pid: int
    name: str
    outcome: str  # restarted, not-restartable, restart-failed
    reason: int  # 0, or the status that says why not
    service: str = ""  # the services started again through their manager, or ""


def _check(status: int) -> None:
    if status != 0:
        raise Error(status)


def _text(value: Any) -> bytes:
    if isinstance(value, str):
        try:
            encoded = value.encode("utf-8")
        except UnicodeEncodeError:
            raise Error(_INVALID_UTF8) from None
    elif isinstance(value, bytes):
        encoded = value  # a bytes path; the library checks that it is UTF-8
    else:
        raise TypeError(f"a name or folder must be str, not {type(value).__name__}")
    # C reads up to the first NUL: the rest would be dropped and the selection widened.
    if b"\0" in encoded:
        raise Error(_INVALID_UTF8, "A text holds a NUL character.")
    return encoded


def _decode(value: Optional[bytes]) -> str:
    return value.decode("utf-8", "replace") if value else ""


def _milliseconds(timeout: Any) -> int:
    """The timeout in whole milliseconds, rounded up so that a tiny one never becomes 0."""
    if isinstance(timeout, datetime.timedelta):
        exact = Fraction(timeout // datetime.timedelta(microseconds=1), 1000000)
    elif isinstance(timeout, bool) or not isinstance(timeout, numbers.Real):
        raise TypeError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
    elif isinstance(timeout, numbers.Rational):
        exact = Fraction(timeout)
    else:
        seconds = float(timeout)
        if math.isnan(seconds):
            raise ValueError("timeout must be a number of seconds, not NaN")
        if math.isinf(seconds):
            exact = Fraction(-1 if seconds < 0 else _TIMEOUT_MAX_MS)
        else:
            # The decimal the caller wrote, not its binary neighbour: 1.1 s is 1100 ms.
            exact = Fraction(repr(seconds))
    if exact < 0:
        raise Error(_TIMEOUT_OUT_OF_RANGE, "The timeout must not be negative.")
    milliseconds = math.ceil(exact * 1000)
    if milliseconds > _TIMEOUT_MAX_MS:
        raise Error(_TIMEOUT_OUT_OF_RANGE)  # the library's "longer than one day"
    return milliseconds


class _Selection:
    """A selector with the text it points to, alive for one call."""

    def __init__(self, name: Optional[str], folder: Optional[Text], names: Tuple[str, ...],
                 flags: int) -> None:
        self.name = _text(name) if name is not None else None
        self.folder = _text(os.fspath(folder)) if folder is not None else None
        self.names = [_text(each) for each in names]
        self.array = (_c.c_char_p * max(len(self.names), 1))(*self.names)
        self.selector = _Selector(_c.sizeof(_Selector), flags, self.name, self.folder,
                                  self.array, len(self.names))


def _selection(name: Optional[str], folder: Optional[Text], names: Iterable[str], tree: bool,
               same_user: bool, using_folder: bool, include_caller: bool, allow_broad: bool,
               report_uninspected: bool = False, ignore_case: bool = False,
               outdated: bool = False) -> _Selection:
    if isinstance(names, (str, bytes)):
        names = (names,)
    flags = ((_TREE if tree else 0) | (_SAME_USER if same_user else 0) |
             (_USING_FOLDER if using_folder else 0) |
             (_INCLUDE_CALLER if include_caller else 0) | (_ALLOW_BROAD if allow_broad else 0) |
             (_REPORT_UNINSPECTED if report_uninspected and (using_folder or outdated) else 0) |
             (_IGNORE_CASE if ignore_case else 0) | (_OUTDATED if outdated else 0))
    return _Selection(name, folder, tuple(names), flags)


def _since(record: Any, structure: Any, field_name: str) -> bool:
    """Whether a record the library filled reaches the field, which a later version added."""
    member = getattr(structure, field_name)
    return bool(record.size >= member.offset + member.size)


_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def _process(record: Any) -> Process:
    record = record.contents
    started_ms = record.started_unix_ms if _since(record, _Process, "started_unix_ms") else 0
    recent = _since(record, _Process, "parent_path")
    use_paths = tuple(_decode(record.use_paths[i]) for i in range(record.use_path_count)) \
        if recent and record.use_paths else ()
    return Process(pid=record.pid, parent_pid=record.parent_pid, name=_decode(record.name),
                   path=_decode(record.path) if record.flags & _PROCESS_PATH_KNOWN else "",
                   start_time=record.start_time, uses=record.uses,
                   use_path=_decode(record.use_path), description=_decode(record.description),
                   uninspected=bool(record.flags & _PROCESS_UNINSPECTED),
                   service=_decode(record.service) if _since(record, _Process, "service") else "",
                   service_not_stopped=bool(record.flags & _PROCESS_SERVICE_NOT_STOPPED),
                   service_shared=bool(record.flags & _PROCESS_SERVICE_SHARED),
                   service_transient=bool(record.flags & _PROCESS_SERVICE_TRANSIENT),
                   user=_decode(record.user) if _since(record, _Process, "user") else "",
                   started=_EPOCH + datetime.timedelta(milliseconds=started_ms)
                   if started_ms else None,
                   use_paths=use_paths,
                   service_stopping=bool(record.flags & _PROCESS_SERVICE_STOPPING),
                   parent_name=_decode(record.parent_name) if recent else "",
                   parent_path=_decode(record.parent_path) if recent else "",
                   outdated_count=record.outdated_count
                   if _since(record, _Process, "outdated_count") else 0,
                   needs_reboot=bool(record.flags & _PROCESS_NEEDS_REBOOT))


def _outcome_word(outcome: int, flags: int) -> str:
    dry_run_forced = _CLOSE_DRY_RUN | _CLOSE_FORCE
    if outcome == _OUTCOME_NO_POLITE_WAY and flags & dry_run_forced == dry_run_forced:
        return "would-force"  # in a dry run, force is what would still end it
    return OUTCOMES.get(outcome, "unknown")


class _CallbackCall:
    """One C call that calls back into Python. ctypes prints and drops what a callback raises,
    so each callback keeps it for the caller; and SIGINT is held until the call returns, as its
    handler would raise KeyboardInterrupt inside a callback (or before one could keep it) and
    lose the records that come after."""

    def __init__(self) -> None:
        self.raised: Optional[BaseException] = None
        self.interrupted = False

    def guard(self, function: Callable[..., Any], failed: Any = None) -> Callable[..., Any]:
        def guarded(*arguments: Any) -> Any:
            try:
                return function(*arguments)
            except BaseException as error:  # KeyboardInterrupt too: the call must go on
                if self.raised is None:
                    self.raised = error
                return failed
        return guarded

    def run(self, call: Callable[[], Any]) -> int:
        previous = None
        if threading.current_thread() is threading.main_thread():
            # Only the main thread runs signal handlers, and only it may set them.
            previous = signal.getsignal(signal.SIGINT)
            if previous is not None:  # None: set outside Python, so it cannot be put back
                signal.signal(signal.SIGINT, self._hold)
        try:
            return int(call())
        finally:
            if previous is not None:
                # This runs the handler of a SIGINT that came during the call first.
                signal.signal(signal.SIGINT, previous)

    def _hold(self, _number: int, _frame: Any) -> None:
        self.interrupted = True

    def finish(self, report: Any) -> None:
        """Raises what came during the call, with the report of what was done as .report."""
        try:
            if self.interrupted:
                signal.raise_signal(signal.SIGINT)  # to the caller's own handler, now
            if self.raised is not None:
                raise self.raised
        except BaseException as error:
            error.report = report  # type: ignore[attr-defined]
            raise


def find(name: Optional[str] = None, folder: Optional[Text] = None, *,
         names: Iterable[str] = (), tree: bool = False, same_user: bool = False,
         using_folder: bool = False, include_caller: bool = False, allow_broad: bool = False,
         report_uninspected: bool = False, ignore_case: bool = False,
         outdated: bool = False) -> List[Process]:
    """The running processes that the selection chooses. A name matches exactly on Linux, or
    with ignore_case with the ASCII letters in any case, as it always does on Windows. With
    outdated, those that run an executable or library that an update replaced or removed (no
    name or folder needed)."""
    selection = _selection(name, folder, names, tree, same_user, using_folder, include_caller,
                           allow_broad, report_uninspected, ignore_case, outdated)
    found: List[Process] = []

    def visit(_context: Any, record: Any) -> int:
        found.append(_process(record))
        return 0

    call = _CallbackCall()
    callback = _FIND_CALLBACK(call.guard(visit, failed=0))
    status = call.run(lambda: _lib().zvpc_find(_c.byref(selection.selector), callback, None,
                                               None))
    call.finish(found)
    _check(status)
    return found


def count(name: Optional[str] = None, folder: Optional[Text] = None, *,
          names: Iterable[str] = (), tree: bool = False, same_user: bool = False,
          using_folder: bool = False, include_caller: bool = False,
          allow_broad: bool = False, ignore_case: bool = False, outdated: bool = False) -> int:
    """How many running processes the selection chooses. With using_folder or outdated, raises
    Error (ZVPC_ERROR_UNINSPECTED) when some processes could not be inspected."""
    selection = _selection(name, folder, names, tree, same_user, using_folder, include_caller,
                           allow_broad, ignore_case=ignore_case, outdated=outdated)
    result = _c.c_uint32()
    _check(_lib().zvpc_count(_c.byref(selection.selector), _c.byref(result)))
    return int(result.value)


def wait(name: Optional[str] = None, folder: Optional[Text] = None, *, timeout: Seconds = 10.0,
         names: Iterable[str] = (), tree: bool = False, same_user: bool = False,
         using_folder: bool = False, include_caller: bool = False,
         allow_broad: bool = False, ignore_case: bool = False, outdated: bool = False) -> int:
    """Waits up to timeout seconds (at most one day) until none runs; how many ran at the last
    look."""
    milliseconds = _milliseconds(timeout)
    selection = _selection(name, folder, names, tree, same_user, using_folder, include_caller,
                           allow_broad, ignore_case=ignore_case, outdated=outdated)
    still = _c.c_uint32()
    _check(_lib().zvpc_wait(_c.byref(selection.selector), _c.c_uint32(milliseconds),
                            _c.byref(still)))
    return int(still.value)


class RestartList:
    """What closes with restart=this list ended, to start again after the update. Several
    threads may close into one list at once. Free it with free() or a with block; a freed list
    refuses to be used."""

    def __init__(self) -> None:
        handle = _c.c_void_p()
        _check(_lib().zvpc_restart_list_create(_c.byref(handle)))
        self._handle: Optional[_c.c_void_p] = handle
        # The library frees a list at once, even under another thread's close into it: a free
        # waits here until the last call that uses the list has returned.
        self._lock = threading.Lock()
        self._calls = 0
        self._freed = False

    def __enter__(self) -> RestartList:
        return self

    def __exit__(self, *_exception: Any) -> None:
        self.free()

    def __del__(self) -> None:
        self.free()

    def free(self) -> None:
        """Frees the list and the records it still holds; again does nothing. While another
        thread's call uses it, it is freed once that call has returned."""
        if getattr(self, "_handle", None) is None:  # freed, or __init__ failed
            return
        with self._lock:
            self._freed = True
            handle = self._take_if_unused()
        if handle:
            _lib().zvpc_restart_list_free(handle)

    @property
    def freed(self) -> bool:
        return getattr(self, "_freed", True)

    def _take_if_unused(self) -> Optional[_c.c_void_p]:
        """Under the lock: the handle to free, once the list is freed and no call uses it."""
        if not self._freed or self._calls > 0:
            return None
        handle, self._handle = self._handle, None
        return handle

    @contextlib.contextmanager
    def _use(self) -> Iterator[_c.c_void_p]:
        with self._lock:
            if self._freed or self._handle is None:
                raise ValueError("the RestartList was freed")
            handle = self._handle
            self._calls += 1
        try:
            yield handle
        finally:
            with self._lock:
                self._calls -= 1
                unused = self._take_if_unused()
            if unused:
                _lib().zvpc_restart_list_free(unused)

    def restart(self) -> List[RestartResult]:
        """Starts each record again, once, and returns a RestartResult for each."""
        results: List[RestartResult] = []

        def hear(_context: Any, record: Any) -> None:
            record = record.contents
            results.append(RestartResult(pid=record.pid, new_pid=record.new_pid,
                                         name=_decode(record.name),
                                         outcome=RESTART_OUTCOMES.get(record.outcome, "unknown"),
                                         reason=record.reason,
                                         service=_decode(record.service)
                                         if _since(record, _RestartResult, "service") else ""))

        call = _CallbackCall()
        callback = _RESTART_CALLBACK(call.guard(hear))
        with self._use() as handle:
            status = call.run(lambda: _lib().zvpc_restart(handle, callback, None, None))
        call.finish(results)
        _check(status)
        return results


def close(name: Optional[str] = None, folder: Optional[Text] = None, *, timeout: Seconds = 10.0,
          force: bool = False, dry_run: bool = False, restart: Optional[RestartList] = None,
          names: Iterable[str] = (), tree: bool = False, same_user: bool = False,
          using_folder: bool = False, include_caller: bool = False, allow_broad: bool = False,
          services: bool = False, ignore_case: bool = False,
          settle: Optional[Seconds] = None, outdated: bool = False) -> CloseReport:
    """Asks the chosen processes to close, waits up to timeout seconds (at most one day) in all,
    with force ends the rest; restart, a RestartList, receives what it ended. With services, a
    process that a service manager runs has its services stopped through that manager instead
    ("stopped"). settle: how long to go on looking for copies started again once the last one
    ended (None: the library's second; 0: one look).

    A Ctrl+C (or an error) during the close lets it finish, then raises KeyboardInterrupt with
    the report of what was done as its .report."""
    milliseconds = _milliseconds(timeout)
    settle_ms = 0 if settle is None else _milliseconds(settle) or _SETTLE_NONE
    if restart is not None and not isinstance(restart, RestartList):
        raise TypeError(f"restart must be a RestartList, not {type(restart).__name__}")
    with restart._use() if restart is not None else contextlib.nullcontext(None) as handle:
        selection = _selection(name, folder, names, tree, same_user, using_folder,
                               include_caller, allow_broad, report_uninspected=True,
                               ignore_case=ignore_case, outdated=outdated)
        flags = ((_CLOSE_FORCE if force else 0) | (_CLOSE_DRY_RUN if dry_run else 0) |
                 (_CLOSE_SERVICES if services else 0))
        options = _CloseOptions(_c.sizeof(_CloseOptions), flags, milliseconds, handle, settle_ms)
        report = CloseReport()

        def hear(_context: Any, record: Any, outcome: int) -> None:
            report.processes.append((_process(record), _outcome_word(outcome, flags)))

        call = _CallbackCall()
        callback = _CLOSE_CALLBACK(call.guard(hear))
        summary = _CloseSummary()
        summary.size = _c.sizeof(_CloseSummary)
        status = call.run(lambda: _lib().zvpc_close(_c.byref(selection.selector),
                                                    _c.byref(options), callback, None,
                                                    _c.byref(summary)))
    if status == 0:
        report.running = summary.running
        report.uninspected = summary.uninspected
        report.stopped = summary.stopped
        report.refused = summary.refused
        report.respawned = summary.respawned
        report.no_polite_way = summary.no_polite_way
        report.held_files = summary.held_files
        report.needs_reboot = summary.needs_reboot
    call.finish(report)
    _check(status)
    return report
