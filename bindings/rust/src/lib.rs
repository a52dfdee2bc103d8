//! Find, close and start again the processes that run a program or use a folder: a safe layer
//! over libzvprocesscontrol's C interface, which gives every answer.
//!
//! ```no_run
//! use std::time::Duration;
//! use zv_processcontrol::{close, CloseOptions, Selector};
//!
//! let selector = Selector::new().folder("/opt/myapp").tree(true);
//! let options = CloseOptions { timeout: Duration::from_secs(10), force: true, restart: true,
//!                              ..CloseOptions::default() };
//! let report = close(&selector, &options)?;
//! if report.running == 0 && report.uninspected == 0 {
//!     // replace the files, then bring the programs back as the users who ran them
//!     if let Some(records) = report.restart {
//!         for result in records.restart()? {
//!             println!("{} {} {}", result.name, result.outcome, result.new_pid);
//!         }
//!     }
//! }
//! # Ok::<(), zv_processcontrol::Error>(())
//! ```

use std::ffi::{CStr, CString};
use std::fmt;
use std::os::raw::{c_char, c_void};
use std::path::Path;
use std::time::Duration;

mod sys;

/// A call that failed: the library's status and its message.
#[derive(Clone, Debug, PartialEq, Eq)]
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
}

impl fmt::Display for Error {
    fn fmt(&self, formatter: &mut fmt::Formatter<'_>) -> fmt::Result {
        // The library's texts live as long as it stays loaded.
        let message = unsafe { CStr::from_ptr(sys::zvpc_status_message(self.status)) };
        formatter.write_str(&message.to_string_lossy())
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

/// Text for the library; one with a NUL inside cannot be given and is refused before the call.
fn text(value: &str) -> Result<CString, Error> {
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
    name: Option<String>,
    names: Vec<String>,
    folder: Option<String>,
    flags: u32,
}

impl Selector {
    pub fn new() -> Selector {
        Selector::default()
    }

    /// An executable file name, extension included.
    pub fn name(mut self, name: &str) -> Selector {
        self.name = Some(name.to_owned());
        self
    }

    /// More names; a process is chosen when its name is any of them.
    pub fn names<I: IntoIterator<Item = S>, S: AsRef<str>>(mut self, names: I) -> Selector {
        self.names
            .extend(names.into_iter().map(|name| name.as_ref().to_owned()));
        self
    }

    /// Only processes whose executable lies inside the folder (or, with `using_folder`, that
    /// use anything inside it).
    pub fn folder<P: AsRef<Path>>(mut self, folder: P) -> Selector {
        self.folder = Some(folder.as_ref().to_string_lossy().into_owned());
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
        let folder = selector.folder.as_deref().map(text).transpose()?;
        let names = selector
            .names
            .iter()
            .map(|each| text(each))
            .collect::<Result<Vec<_>, _>>()?;
        let pointers: Vec<*const c_char> = names.iter().map(|each| each.as_ptr()).collect();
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
            name_count: pointers.len() as u32,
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
    pub start_time: u64,
    /// What it uses inside the folder (`ZVPC_USES_...` bits), with `using_folder`.
    pub uses: u32,
    pub use_path: String,
    /// Its use of the folder could not be read.
    pub uninspected: bool,
    /// The services that a service manager runs in it, separated by `/`, or empty.
    pub service: String,
    /// With `services`: its service could not be stopped through its manager, so it was
    /// closed as a program (a still-running one may be the service come back).
    pub service_not_stopped: bool,
    /// Not stopped, as that would have ended more than was chosen.
    pub service_shared: bool,
    /// A transient unit: a restart cannot start it again.
    pub service_transient: bool,
}

/// Where a field lies in a struct, as `offset_of!` gives it in later Rust.
macro_rules! field_offset {
    ($type:ty, $field:ident) => {{
        let record = std::mem::MaybeUninit::<$type>::uninit();
        let base = record.as_ptr();
        // Only the address is taken; nothing is read.
        let field = unsafe { std::ptr::addr_of!((*base).$field) };
        field as usize - base as usize
    }};
}

/// Whether a record that the library filled reaches a field that a later version added.
fn reaches(size: u32, offset: usize) -> bool {
    size as usize >= offset + std::mem::size_of::<*const c_char>()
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
            uses: record.uses,
            use_path: owned(record.use_path),
            uninspected: record.flags & sys::PROCESS_UNINSPECTED != 0,
            service: if reaches(record.size, field_offset!(sys::Process, service)) {
                owned(record.service)
            } else {
                String::new()
            },
            service_not_stopped: record.flags & sys::PROCESS_SERVICE_NOT_STOPPED != 0,
            service_shared: record.flags & sys::PROCESS_SERVICE_SHARED != 0,
            service_transient: record.flags & sys::PROCESS_SERVICE_TRANSIENT != 0,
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

fn milliseconds(duration: Duration) -> u32 {
    duration.as_millis().min(u128::from(u32::MAX)) as u32
}

/// Waits up to `timeout` until none runs; how many ran at the last look.
pub fn wait(selector: &Selector, timeout: Duration) -> Result<u32, Error> {
    let selection = Selection::of(selector, 0)?;
    let mut still = 0u32;
    check(unsafe { sys::zvpc_wait(&selection.selector, milliseconds(timeout), &mut still) })?;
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
    /// Record what the close ends, for `RestartList::restart` after the update.
    pub restart: bool,
    /// Stop what a service manager runs through that manager rather than signal it.
    pub services: bool,
}

impl Default for CloseOptions {
    fn default() -> CloseOptions {
        CloseOptions {
            timeout: Duration::from_secs(10),
            force: false,
            dry_run: false,
            restart: false,
            services: false,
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
    /// With `CloseOptions::restart`: what the close ended.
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
    let selection = Selection::of(selector, sys::REPORT_UNINSPECTED)?;
    let records = if options.restart {
        Some(RestartList::new()?)
    } else {
        None
    };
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
        timeout_ms: milliseconds(options.timeout),
        restart: records
            .as_ref()
            .map_or(std::ptr::null_mut(), |list| list.list),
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
        restart: records,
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

/// What a close ended, with what starting each again needs.
#[derive(Debug)]
pub struct RestartList {
    list: *mut sys::RestartList,
}

// The list belongs to whoever holds it; it serves one call at a time.
unsafe impl Send for RestartList {}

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
        service: if reaches(record.size, field_offset!(sys::RestartResult, service)) {
            owned(record.service)
        } else {
            String::new()
        },
    });
}

impl RestartList {
    fn new() -> Result<RestartList, Error> {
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

    // No service manager runs here to set them: a record as the library gives one.
    #[test]
    fn each_service_flag_of_a_record_sets_its_own_field() {
        for (flag, expected) in [
            (0x10, (true, false, false)),
            (0x20, (false, true, false)),
            (0x40, (false, false, true)),
        ] {
            let record = sys::Process {
                size: std::mem::size_of::<sys::Process>() as u32,
                pid: 1,
                parent_pid: 0,
                flags: flag,
                start_time: 0,
                name: std::ptr::null(),
                path: std::ptr::null(),
                uses: 0,
                use_path: std::ptr::null(),
                description: std::ptr::null(),
                service: std::ptr::null(),
            };
            let process = Process::from_raw(&record);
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
}
