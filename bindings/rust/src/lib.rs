// The README's example is a doctest, so that it runs as written.
#![doc = include_str!("../README.md")]

use std::ffi::{CStr, CString, OsStr, OsString};
use std::fmt;
use std::os::raw::{c_char, c_void};
use std::path::{Path, PathBuf};
use std::time::{Duration, SystemTime, UNIX_EPOCH};

mod load;
mod sys;

/// A call that failed: the library's status and its message.
#[derive(Clone, PartialEq, Eq)]
pub struct Error {
    status: i32,
}

impl Error {
    fn new(status: i32) -> Error {
        Error { status }
    }

    /// The library's `zvpc_status`.
    pub fn status(&self) -> i32 {
        self.status
    }

    /// The library's sentence for the status.
    pub fn message(&self) -> String {
        // The library's texts live as long as it stays loaded.
        unsafe { CStr::from_ptr(sys::zvpc_status_message(self.status)) }
            .to_string_lossy()
            .into_owned()
    }
}

impl fmt::Display for Error {
    fn fmt(&self, formatter: &mut fmt::Formatter<'_>) -> fmt::Result {
        formatter.write_str(&self.message())
    }
}

// What `fn main() -> Result<(), Error>` prints: the message too, not a bare number.
impl fmt::Debug for Error {
    fn fmt(&self, formatter: &mut fmt::Formatter<'_>) -> fmt::Result {
        formatter
            .debug_struct("Error")
            .field("status", &self.status)
            .field("message", &self.message())
            .finish()
    }
}

impl std::error::Error for Error {}

fn check(status: i32) -> Result<(), Error> {
    if status == sys::OK {
        Ok(())
    } else {
        Err(Error::new(status))
    }
}

/// The status for a name or folder that has no UTF-8 form: the system's text is bytes on Unix
/// and UTF-16 on Windows.
#[cfg(windows)]
const NOT_UNICODE: i32 = sys::ERROR_INVALID_UTF16;
#[cfg(not(windows))]
const NOT_UNICODE: i32 = sys::ERROR_INVALID_UTF8;

/// Text for the library, refused before the call when it has no exact UTF-8 form (a stand-in
/// character would name another file or folder) or holds a NUL (which would cut it short).
fn text(value: &OsStr) -> Result<CString, Error> {
    let value = value.to_str().ok_or_else(|| Error::new(NOT_UNICODE))?;
    CString::new(value).map_err(|_| Error::new(sys::ERROR_INVALID_UTF8))
}

fn owned(value: *const c_char) -> String {
    if value.is_null() {
        String::new()
    } else {
        unsafe { CStr::from_ptr(value) }
            .to_string_lossy()
            .into_owned()
    }
}

/// Which processes: by executable file name, by folder, or both.
#[derive(Clone, Debug, Default)]
pub struct Selector {
    name: Option<OsString>,
    names: Vec<OsString>,
    folder: Option<PathBuf>,
    flags: u32,
}

impl Selector {
    pub fn new() -> Selector {
        Selector::default()
    }

    /// An executable file name, extension included. One that is not valid Unicode makes the
    /// call fail with status 7 (8 on Windows), as it would match another name.
    pub fn name<S: AsRef<OsStr>>(mut self, name: S) -> Selector {
        self.name = Some(name.as_ref().to_owned());
        self
    }

    /// More names; a process is chosen when its name is any of them.
    pub fn names<I: IntoIterator<Item = S>, S: AsRef<OsStr>>(mut self, names: I) -> Selector {
        self.names
            .extend(names.into_iter().map(|name| name.as_ref().to_owned()));
        self
    }

    /// Only processes whose executable lies inside the folder (or, with `using_folder`, that
    /// use anything inside it). A path that is not valid Unicode makes the call fail with
    /// status 7 (8 on Windows) rather than choose another folder.
    pub fn folder<P: AsRef<Path>>(mut self, folder: P) -> Selector {
        self.folder = Some(folder.as_ref().to_owned());
        self
    }

    fn flag(mut self, flag: u32, on: bool) -> Selector {
        if on {
            self.flags |= flag;
        } else {
            self.flags &= !flag;
        }
        self
    }

    /// Also the descendants of every chosen process.
    pub fn tree(self, on: bool) -> Selector {
        self.flag(sys::TREE, on)
    }

    /// Only the caller's user's processes.
    pub fn same_user(self, on: bool) -> Selector {
        self.flag(sys::SAME_USER, on)
    }

    /// The folder test asks what each process uses inside the folder.
    pub fn using_folder(self, on: bool) -> Selector {
        self.flag(sys::USING_FOLDER, on)
    }

    /// Also report those whose use of the folder could not be read.
    pub fn report_uninspected(self, on: bool) -> Selector {
        self.flag(sys::REPORT_UNINSPECTED, on)
    }

    /// Also the calling process and its ancestors, which are spared otherwise.
    pub fn include_caller(self, on: bool) -> Selector {
        self.flag(sys::INCLUDE_CALLER, on)
    }

    /// Take a folder that is a root or holds the system's folders.
    pub fn allow_broad(self, on: bool) -> Selector {
        self.flag(sys::ALLOW_BROAD, on)
    }

    /// Linux: names match with the ASCII letters in any case, as on Windows, not exactly.
    pub fn ignore_case(self, on: bool) -> Selector {
        self.flag(sys::IGNORE_CASE, on)
    }

    /// Only processes that run an executable or library that an update replaced or removed; no
    /// name or folder is needed (Linux; Windows reports every process uninspected for now).
    pub fn outdated(self, on: bool) -> Selector {
        self.flag(sys::OUTDATED, on)
    }
}

/// The C selector and the text it points to, alive for one call.
struct Selection {
    _name: Option<CString>,
    _folder: Option<CString>,
    _names: Vec<CString>,
    _pointers: Vec<*const c_char>,
    selector: sys::Selector,
}

impl Selection {
    fn of(selector: &Selector, extra_flags: u32) -> Result<Selection, Error> {
        let name = selector.name.as_deref().map(text).transpose()?;
        let folder = selector
            .folder
            .as_deref()
            .map(|folder| text(folder.as_os_str()))
            .transpose()?;
        let names = selector
            .names
            .iter()
            .map(|each| text(each))
            .collect::<Result<Vec<_>, _>>()?;
        let pointers: Vec<*const c_char> = names.iter().map(|each| each.as_ptr()).collect();
        // Cut to 32 bits the count would leave names out.
        let name_count =
            u32::try_from(pointers.len()).map_err(|_| Error::new(sys::ERROR_TOO_MANY_NAMES))?;
        let flags = selector.flags
            | if selector.flags & sys::USING_FOLDER != 0 {
                extra_flags
            } else {
                0
            };
        let raw = sys::Selector {
            size: std::mem::size_of::<sys::Selector>() as u32,
            flags,
            name: name.as_ref().map_or(std::ptr::null(), |each| each.as_ptr()),
            folder: folder
                .as_ref()
                .map_or(std::ptr::null(), |each| each.as_ptr()),
            names: if pointers.is_empty() {
                std::ptr::null()
            } else {
                pointers.as_ptr()
            },
            name_count,
        };
        Ok(Selection {
            _name: name,
            _folder: folder,
            _names: names,
            _pointers: pointers,
            selector: raw,
        })
    }
}

/// One running process.
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct Process {
    pub pid: u32,
    pub parent_pid: u32,
    pub name: String,
    /// The executable's full path, empty when it could not be read.
    pub path: String,
    /// Tells it apart from a later process with the same ID: clock ticks since boot on Linux,
    /// 100 ns units since 1601 on Windows.
    pub start_time: u64,
    /// When it started, or `None` when the library could not tell (or is older than 1.8).
    pub started: Option<SystemTime>,
    /// What it uses inside the folder (`ZVPC_USES_...` bits), with `using_folder`.
    pub uses: u32,
    pub use_path: String,
    /// Its use of the folder could not be read.
    pub uninspected: bool,
    /// Windows: the program's file description, when it has one; empty elsewhere.
    pub description: String,
    /// The services that a service manager runs in it, separated by `/`, or empty.
    pub service: String,
    /// The user who runs it, or empty when that could not be read.
    pub user: String,
    /// With `services`: its service could not be stopped through its manager, so it was
    /// closed as a program (a still-running one may be the service come back).
    pub service_not_stopped: bool,
    /// Not stopped, as that would have ended more than was chosen.
    pub service_shared: bool,
    /// A transient unit: a restart cannot start it again.
    pub service_transient: bool,
    /// With `services`: its services were still stopping at the deadline.
    pub service_stopping: bool,
    /// Every path inside the folder that it uses, `use_path` first.
    pub use_paths: Vec<String>,
    /// Of one that came back during a close (`Outcome::Respawned`): the process that started
    /// it, its name and path; empty otherwise.
    pub parent_name: String,
    pub parent_path: String,
    /// With `outdated`: how many outdated files it runs, of which `use_paths` names the first
    /// (at most 8).
    pub outdated_count: u32,
    /// With `outdated`: PID 1, a container's first process or a service manager, which a close
    /// leaves alone (`Outcome::NeedsReboot`).
    pub needs_reboot: bool,
}

fn size_of_target<T>(_: *const T) -> usize {
    std::mem::size_of::<T>()
}

/// Whether a record of `size` bytes, as the library filled it, reaches a field that a later
/// version added: the field's end, as `offset_of!` gives its start in later Rust.
macro_rules! reaches {
    ($size:expr, $type:ty, $field:ident) => {{
        let record = std::mem::MaybeUninit::<$type>::uninit();
        let base = record.as_ptr();
        // Only the address is taken; nothing is read.
        let field = unsafe { std::ptr::addr_of!((*base).$field) };
        $size as usize >= field as usize - base as usize + size_of_target(field)
    }};
}

/// A text field that a later version added: empty in an older library's record.
fn later(reached: bool, value: *const c_char) -> String {
    if reached {
        owned(value)
    } else {
        String::new()
    }
}

impl Process {
    fn from_raw(record: &sys::Process) -> Process {
        Process {
            pid: record.pid,
            parent_pid: record.parent_pid,
            name: owned(record.name),
            path: if record.flags & sys::PROCESS_PATH_KNOWN != 0 {
                owned(record.path)
            } else {
                String::new()
            },
            start_time: record.start_time,
            started: if reaches!(record.size, sys::Process, started_unix_ms)
                && record.started_unix_ms != 0
            {
                UNIX_EPOCH.checked_add(Duration::from_millis(record.started_unix_ms))
            } else {
                None
            },
            uses: record.uses,
            use_path: owned(record.use_path),
            uninspected: record.flags & sys::PROCESS_UNINSPECTED != 0,
            description: later(
                reaches!(record.size, sys::Process, description),
                record.description,
            ),
            service: later(reaches!(record.size, sys::Process, service), record.service),
            user: later(reaches!(record.size, sys::Process, user), record.user),
            service_not_stopped: record.flags & sys::PROCESS_SERVICE_NOT_STOPPED != 0,
            service_shared: record.flags & sys::PROCESS_SERVICE_SHARED != 0,
            service_transient: record.flags & sys::PROCESS_SERVICE_TRANSIENT != 0,
            service_stopping: record.flags & sys::PROCESS_SERVICE_STOPPING != 0,
            use_paths: if reaches!(record.size, sys::Process, parent_path)
                && !record.use_paths.is_null()
            {
                (0..record.use_path_count as usize)
                    .map(|i| owned(unsafe { *record.use_paths.add(i) }))
                    .collect()
            } else {
                Vec::new()
            },
            parent_name: later(
                reaches!(record.size, sys::Process, parent_path),
                record.parent_name,
            ),
            parent_path: later(
                reaches!(record.size, sys::Process, parent_path),
                record.parent_path,
            ),
            outdated_count: if reaches!(record.size, sys::Process, outdated_count) {
                record.outdated_count
            } else {
                0
            },
            needs_reboot: record.flags & sys::PROCESS_NEEDS_REBOOT != 0,
        }
    }
}

extern "C" fn collect(context: *mut c_void, record: *const sys::Process) -> i32 {
    let found = unsafe { &mut *(context as *mut Vec<Process>) };
    found.push(Process::from_raw(unsafe { &*record }));
    0
}

/// The running processes that the selector chooses.
pub fn find(selector: &Selector) -> Result<Vec<Process>, Error> {
    let selection = Selection::of(selector, 0)?;
    let mut found: Vec<Process> = Vec::new();
    check(unsafe {
        sys::zvpc_find(
            &selection.selector,
            collect,
            &mut found as *mut Vec<Process> as *mut c_void,
            std::ptr::null_mut(),
        )
    })?;
    Ok(found)
}

/// How many running processes the selector chooses. With `using_folder`, an error
/// (`ZVPC_ERROR_UNINSPECTED`) when some processes could not be inspected.
pub fn count(selector: &Selector) -> Result<u32, Error> {
    let selection = Selection::of(selector, 0)?;
    let mut result = 0u32;
    check(unsafe { sys::zvpc_count(&selection.selector, &mut result) })?;
    Ok(result)
}

/// A timeout in the library's milliseconds: a fraction of one counts as a whole one, so that a short
/// wait is never a mere look, and one longer than a day is refused (status 11), never cut short.
fn milliseconds(duration: Duration) -> Result<u32, Error> {
    let whole = duration.as_millis() + u128::from(duration.subsec_nanos() % 1_000_000 != 0);
    if whole > u128::from(sys::TIMEOUT_MAX) {
        Err(Error::new(sys::ERROR_TIMEOUT_OUT_OF_RANGE))
    } else {
        Ok(whole as u32)
    }
}

/// Waits up to `timeout` (at most a day) until none runs; how many ran at the last look.
pub fn wait(selector: &Selector, timeout: Duration) -> Result<u32, Error> {
    let timeout_ms = milliseconds(timeout)?;
    let selection = Selection::of(selector, 0)?;
    let mut still = 0u32;
    check(unsafe { sys::zvpc_wait(&selection.selector, timeout_ms, &mut still) })?;
    Ok(still)
}

/// What became of one process in a close, displayed as `close-process` words it.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum Outcome {
    Closed,
    Forced,
    StillRunning,
    Gone,
    Denied,
    /// No way to ask it (a Windows program with no window), and it still ran at the deadline;
    /// displayed `still-running`, which `close-process` words `would-force` in a forced dry run.
    NoPoliteWay,
    Spared,
    WouldClose,
    Uninspected,
    /// Its services were stopped through their manager, and it has ended.
    Stopped,
    /// A dry run: its services would be stopped through their manager.
    WouldStop,
    /// It said no to the request to close, and runs on.
    Refused,
    /// It was not there when the close began (started again as its first copy ended) and
    /// still ran at the end.
    Respawned,
    /// With `outdated`: left alone, as it starts again only with what it runs.
    NeedsReboot,
    Other(u32),
}

impl Outcome {
    fn from_raw(outcome: u32) -> Outcome {
        match outcome {
            1 => Outcome::Closed,
            2 => Outcome::Forced,
            3 => Outcome::StillRunning,
            4 => Outcome::Gone,
            5 => Outcome::Denied,
            6 => Outcome::NoPoliteWay,
            7 => Outcome::Spared,
            8 => Outcome::WouldClose,
            9 => Outcome::Uninspected,
            10 => Outcome::Stopped,
            11 => Outcome::WouldStop,
            12 => Outcome::Refused,
            13 => Outcome::Respawned,
            14 => Outcome::NeedsReboot,
            other => Outcome::Other(other),
        }
    }
}

impl fmt::Display for Outcome {
    fn fmt(&self, formatter: &mut fmt::Formatter<'_>) -> fmt::Result {
        let word = match self {
            Outcome::Closed => "closed",
            Outcome::Forced => "forced",
            Outcome::StillRunning | Outcome::NoPoliteWay => "still-running",
            Outcome::Gone => "gone",
            Outcome::Denied => "denied",
            Outcome::Spared => "spared",
            Outcome::WouldClose => "would-close",
            Outcome::Uninspected => "uninspected",
            Outcome::Stopped => "stopped",
            Outcome::WouldStop => "would-stop",
            Outcome::Refused => "refused",
            Outcome::Respawned => "respawned",
            Outcome::NeedsReboot => "needs-reboot",
            Outcome::Other(_) => "unknown",
        };
        formatter.write_str(word)
    }
}

/// How to close.
#[derive(Clone, Debug)]
pub struct CloseOptions {
    /// One deadline for all of them, at most a day.
    pub timeout: Duration,
    /// End by force what still runs at the deadline.
    pub force: bool,
    /// Find and take hold, but signal nothing.
    pub dry_run: bool,
    /// Record what the close ends in a list of its own, `CloseReport::restart`, for
    /// `RestartList::restart` after the update (`close_recording` takes a list of the caller's).
    /// A close that fails (a look for copies that failed twice) may have ended processes, but
    /// its `Err` has no list: to start those again too, close with `close_recording`.
    pub restart: bool,
    /// Stop what a service manager runs through that manager rather than signal it.
    pub services: bool,
    /// How long to go on looking for copies started again once the last one ended: `None` for
    /// the library's second, zero for one look.
    pub settle: Option<Duration>,
}

impl Default for CloseOptions {
    fn default() -> CloseOptions {
        CloseOptions {
            timeout: Duration::from_secs(10),
            force: false,
            dry_run: false,
            restart: false,
            services: false,
            settle: None,
        }
    }
}

/// What a close came to.
#[derive(Debug)]
pub struct CloseReport {
    pub processes: Vec<(Process, Outcome)>,
    /// Chosen processes still running at the end, those that refused or respawned included.
    pub running: u32,
    /// Processes whose use of the folder could not be read, left alone.
    pub uninspected: u32,
    /// Processes whose services were stopped through their manager.
    pub stopped: u32,
    /// Processes that said no to the request to close.
    pub refused: u32,
    /// Chosen processes that began during the close and still run.
    pub respawned: u32,
    /// Files of the folder held by a process none could see, or not asked in time: as
    /// `uninspected`, no clean answer.
    pub held_files: u32,
    /// With `outdated`: processes left alone as `Outcome::NeedsReboot`.
    pub needs_reboot: u32,
    /// With `CloseOptions::restart` (not through `close_recording`): what the close ended.
    pub restart: Option<RestartList>,
}

extern "C" fn hear(context: *mut c_void, record: *const sys::Process, outcome: u32) {
    let processes = unsafe { &mut *(context as *mut Vec<(Process, Outcome)>) };
    processes.push((
        Process::from_raw(unsafe { &*record }),
        Outcome::from_raw(outcome),
    ));
}

/// Asks the chosen processes to close, waits until one deadline, with force ends the rest.
/// Those whose use of the folder could not be read are reported, never signalled.
pub fn close(selector: &Selector, options: &CloseOptions) -> Result<CloseReport, Error> {
    // The checks come first, so that a refused call leaves no list behind.
    let timeout_ms = milliseconds(options.timeout)?;
    let selection = Selection::of(selector, sys::REPORT_UNINSPECTED)?;
    let records = if options.restart {
        Some(RestartList::new()?)
    } else {
        None
    };
    let mut report = close_into(
        &selection,
        options,
        timeout_ms,
        records
            .as_ref()
            .map_or(std::ptr::null_mut(), |list| list.list),
    )?;
    report.restart = records;
    Ok(report)
}

/// `close`, adding what it ends to `records`, whatever `options.restart` says: several closes,
/// from several threads too, gather into one list for one restart.
pub fn close_recording(
    selector: &Selector,
    options: &CloseOptions,
    records: &RestartList,
) -> Result<CloseReport, Error> {
    let timeout_ms = milliseconds(options.timeout)?;
    let selection = Selection::of(selector, sys::REPORT_UNINSPECTED)?;
    close_into(&selection, options, timeout_ms, records.list)
}

fn close_into(
    selection: &Selection,
    options: &CloseOptions,
    timeout_ms: u32,
    records: *mut sys::RestartList,
) -> Result<CloseReport, Error> {
    let raw = sys::CloseOptions {
        size: std::mem::size_of::<sys::CloseOptions>() as u32,
        flags: if options.force { sys::CLOSE_FORCE } else { 0 }
            | if options.dry_run {
                sys::CLOSE_DRY_RUN
            } else {
                0
            }
            | if options.services {
                sys::CLOSE_SERVICES
            } else {
                0
            },
        timeout_ms,
        restart: records,
        settle_ms: match options.settle {
            None => 0,
            Some(settle) => match milliseconds(settle)? {
                0 => sys::SETTLE_NONE,
                settle_ms => settle_ms,
            },
        },
    };
    let mut summary = sys::CloseSummary::default();
    summary.size = std::mem::size_of::<sys::CloseSummary>() as u32;
    let mut processes: Vec<(Process, Outcome)> = Vec::new();
    check(unsafe {
        sys::zvpc_close(
            &selection.selector,
            &raw,
            hear,
            &mut processes as *mut Vec<(Process, Outcome)> as *mut c_void,
            &mut summary,
        )
    })?;
    Ok(CloseReport {
        processes,
        running: summary.running,
        uninspected: summary.uninspected,
        stopped: summary.stopped,
        refused: summary.refused,
        respawned: summary.respawned,
        held_files: summary.held_files,
        needs_reboot: summary.needs_reboot,
        restart: None,
    })
}

/// What the restart of one record came to.
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct RestartResult {
    pub pid: u32,
    pub new_pid: u32,
    pub name: String,
    /// `restarted`, `not-restartable` or `restart-failed`.
    pub outcome: &'static str,
    /// 0, or the status that says why not.
    pub reason: i32,
    /// The services started again through their manager, or empty.
    pub service: String,
}

/// What a close ended, with what starting each again needs. Closes and restarts on several
/// threads may share one (`Send + Sync`).
#[derive(Debug)]
pub struct RestartList {
    list: *mut sys::RestartList,
}

// The library (1.8 and later) guards each list with a lock, so that closes and restarts on
// several threads may share one; only Drop frees it, and that takes the list whole.
unsafe impl Send for RestartList {}
unsafe impl Sync for RestartList {}

extern "C" fn heard(context: *mut c_void, record: *const sys::RestartResult) {
    let results = unsafe { &mut *(context as *mut Vec<RestartResult>) };
    let record = unsafe { &*record };
    results.push(RestartResult {
        pid: record.pid,
        new_pid: record.new_pid,
        name: owned(record.name),
        outcome: match record.outcome {
            1 => "restarted",
            2 => "not-restartable",
            _ => "restart-failed",
        },
        reason: record.reason,
        service: later(
            reaches!(record.size, sys::RestartResult, service),
            record.service,
        ),
    });
}

impl RestartList {
    /// An empty list, for `close_recording`.
    pub fn new() -> Result<RestartList, Error> {
        let mut list: *mut sys::RestartList = std::ptr::null_mut();
        check(unsafe { sys::zvpc_restart_list_create(&mut list) })?;
        Ok(RestartList { list })
    }

    /// Starts each record again, once, as the user who ran it.
    pub fn restart(&self) -> Result<Vec<RestartResult>, Error> {
        let mut results: Vec<RestartResult> = Vec::new();
        check(unsafe {
            sys::zvpc_restart(
                self.list,
                heard,
                &mut results as *mut Vec<RestartResult> as *mut c_void,
                std::ptr::null_mut(),
            )
        })?;
        Ok(results)
    }
}

impl Drop for RestartList {
    fn drop(&mut self) {
        unsafe { sys::zvpc_restart_list_free(self.list) }
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    fn record(flags: u32, started_unix_ms: u64) -> sys::Process {
        sys::Process {
            size: std::mem::size_of::<sys::Process>() as u32,
            pid: 1,
            parent_pid: 0,
            flags,
            start_time: 0,
            name: std::ptr::null(),
            path: std::ptr::null(),
            uses: 0,
            use_path: std::ptr::null(),
            description: std::ptr::null(),
            service: std::ptr::null(),
            user: std::ptr::null(),
            started_unix_ms,
            use_paths: std::ptr::null(),
            use_path_count: 0,
            parent_name: std::ptr::null(),
            parent_path: std::ptr::null(),
            outdated_count: 0,
        }
    }

    // No service manager runs here to set them: a record as the library gives one.
    #[test]
    fn each_service_flag_of_a_record_sets_its_own_field() {
        for (flag, expected) in [
            (0x10, (true, false, false)),
            (0x20, (false, true, false)),
            (0x40, (false, false, true)),
        ] {
            let process = Process::from_raw(&record(flag, 0));
            assert_eq!(
                (
                    process.service_not_stopped,
                    process.service_shared,
                    process.service_transient
                ),
                expected,
                "flag {flag:#x}"
            );
        }
    }

    // A 1.7 library's record ends before the start field, whatever lies in memory after it.
    #[test]
    fn a_start_is_read_only_when_the_record_has_one() {
        let full = std::mem::size_of::<sys::Process>() as u32;
        let older = {
            let base = record(0, 0);
            (std::ptr::addr_of!(base.started_unix_ms) as usize - std::ptr::addr_of!(base) as usize)
                as u32
        };
        let moment = 1_767_225_600_123u64;
        for (size, started_unix_ms, expected) in [
            (
                full,
                moment,
                UNIX_EPOCH.checked_add(Duration::from_millis(moment)),
            ),
            (full, 0, None),
            (older, moment, None),
        ] {
            let mut raw = record(0, started_unix_ms);
            raw.size = size;
            assert_eq!(
                Process::from_raw(&raw).started,
                expected,
                "size {size}, {started_unix_ms} ms"
            );
        }
    }

    #[test]
    fn a_timeout_rounds_up_to_whole_milliseconds_and_a_day_is_the_most() {
        let day = Duration::from_millis(u64::from(sys::TIMEOUT_MAX));
        for (timeout, expected) in [
            (Duration::ZERO, Ok(0)),
            (Duration::from_nanos(1), Ok(1)),
            (Duration::from_nanos(999_999), Ok(1)),
            (Duration::from_millis(1), Ok(1)),
            (Duration::from_nanos(1_000_001), Ok(2)),
            (Duration::from_secs(10), Ok(10_000)),
            (day, Ok(sys::TIMEOUT_MAX)),
            (day + Duration::from_nanos(1), Err(11)),
            (day + Duration::from_millis(1), Err(11)),
            (Duration::from_millis(u64::from(u32::MAX) + 1), Err(11)),
            (Duration::MAX, Err(11)),
        ] {
            assert_eq!(
                milliseconds(timeout).map_err(|error| error.status()),
                expected,
                "{timeout:?}"
            );
        }
    }

    #[test]
    fn outcomes_display_as_close_process_words_them() {
        let words: Vec<String> = (1..=15)
            .map(|raw| Outcome::from_raw(raw).to_string())
            .collect();
        assert_eq!(
            words,
            [
                "closed",
                "forced",
                "still-running",
                "gone",
                "denied",
                "still-running",
                "spared",
                "would-close",
                "uninspected",
                "stopped",
                "would-stop",
                "refused",
                "respawned",
                "needs-reboot",
                "unknown",
            ]
        );
    }

    #[test]
    fn an_errors_debug_form_carries_its_message() {
        assert_eq!(
            format!("{:?}", Error::new(sys::ERROR_INVALID_UTF8)),
            "Error { status: 7, message: \"A text is not valid UTF-8.\" }"
        );
    }
}
