//! The C interface's declarations, as zv/processcontrol.h gives them: the one place for struct
//! layouts, flags, statuses and functions, which `load` finds in the library at the first call.

use std::os::raw::{c_char, c_void};

use crate::load;

pub const OK: i32 = 0;
pub const ERROR_INVALID_UTF8: i32 = 7;
#[cfg_attr(not(windows), allow(dead_code))]
pub const ERROR_INVALID_UTF16: i32 = 8;
pub const ERROR_TIMEOUT_OUT_OF_RANGE: i32 = 11;
pub const ERROR_TOO_MANY_NAMES: i32 = 22;

pub const TIMEOUT_MAX: u32 = 86_400_000;

pub const INCLUDE_CALLER: u32 = 0x1;
pub const TREE: u32 = 0x2;
pub const SAME_USER: u32 = 0x4;
pub const ALLOW_BROAD: u32 = 0x8;
pub const USING_FOLDER: u32 = 0x10;
pub const REPORT_UNINSPECTED: u32 = 0x20;
pub const IGNORE_CASE: u32 = 0x100;
pub const OUTDATED: u32 = 0x200;

pub const PROCESS_PATH_KNOWN: u32 = 0x1;
pub const PROCESS_UNINSPECTED: u32 = 0x8;
pub const PROCESS_SERVICE_NOT_STOPPED: u32 = 0x10;
pub const PROCESS_SERVICE_SHARED: u32 = 0x20;
pub const PROCESS_SERVICE_TRANSIENT: u32 = 0x40;
pub const PROCESS_SERVICE_STOPPING: u32 = 0x100;
pub const PROCESS_NEEDS_REBOOT: u32 = 0x200;

pub const SETTLE_NONE: u32 = 0xFFFF_FFFF;

pub const CLOSE_FORCE: u32 = 0x1;
pub const CLOSE_DRY_RUN: u32 = 0x2;
pub const CLOSE_SERVICES: u32 = 0x4;

#[repr(C)]
pub struct Selector {
    pub size: u32,
    pub flags: u32,
    pub name: *const c_char,
    pub folder: *const c_char,
    pub names: *const *const c_char,
    pub name_count: u32,
}

#[repr(C)]
pub struct Process {
    pub size: u32,
    pub pid: u32,
    pub parent_pid: u32,
    pub flags: u32,
    pub start_time: u64,
    pub name: *const c_char,
    pub path: *const c_char,
    pub uses: u32,
    pub use_path: *const c_char,
    pub description: *const c_char,
    pub service: *const c_char,
    pub user: *const c_char,
    pub started_unix_ms: u64,
    pub use_paths: *const *const c_char,
    pub use_path_count: u32,
    pub parent_name: *const c_char,
    pub parent_path: *const c_char,
    pub outdated_count: u32,
}

#[repr(C)]
pub struct FindSummary {
    pub size: u32,
    pub found: u32,
    pub spared: u32,
    pub unreadable_paths: u32,
    pub unreadable_users: u32,
    pub uninspected: u32,
    pub held_files: u32,
}

#[repr(C)]
pub struct RestartList {
    _opaque: [u8; 0],
}

#[repr(C)]
pub struct CloseOptions {
    pub size: u32,
    pub flags: u32,
    pub timeout_ms: u32,
    pub restart: *mut RestartList,
    pub settle_ms: u32,
}

#[repr(C)]
#[derive(Default)]
pub struct CloseSummary {
    pub size: u32,
    pub closed: u32,
    pub forced: u32,
    pub still_running: u32,
    pub gone: u32,
    pub denied: u32,
    pub no_polite_way: u32,
    pub spared: u32,
    pub would_close: u32,
    pub unreadable_paths: u32,
    pub running: u32,
    pub unreadable_users: u32,
    pub uninspected: u32,
    pub stopped: u32,
    pub refused: u32,
    pub respawned: u32,
    pub held_files: u32,
    pub needs_reboot: u32,
}

#[repr(C)]
pub struct RestartResult {
    pub size: u32,
    pub pid: u32,
    pub new_pid: u32,
    pub outcome: u32,
    pub reason: i32,
    pub name: *const c_char,
    pub path: *const c_char,
    pub service: *const c_char,
}

pub type FindCallback = extern "C" fn(*mut c_void, *const Process) -> i32;
pub type CloseCallback = extern "C" fn(*mut c_void, *const Process, u32);
pub type RestartCallback = extern "C" fn(*mut c_void, *const RestartResult);

// Each function once: the signature that the loaded symbol is taken for, and a forwarder of
// the same name.
macro_rules! functions {
    ($($name:ident($($argument:ident: $type:ty),*) $(-> $result:ty)?;)*) => {
        pub struct Functions {
            $($name: unsafe extern "C" fn($($type),*) $(-> $result)?,)*
        }

        impl Functions {
            pub fn load(library: &load::Library) -> Result<Functions, String> {
                Ok(Functions {
                    // Each symbol is the C function that the header declares with this
                    // signature.
                    $($name: unsafe {
                        std::mem::transmute::<*mut c_void, unsafe extern "C" fn($($type),*) $(-> $result)?>(
                            library.symbol(concat!(stringify!($name), "\0"))?,
                        )
                    },)*
                })
            }
        }

        $(
            pub unsafe fn $name($($argument: $type),*) $(-> $result)? {
                (load::functions().$name)($($argument),*)
            }
        )*
    };
}

functions! {
    zvpc_status_message(status: i32) -> *const c_char;
    zvpc_find(
        selector: *const Selector,
        callback: FindCallback,
        context: *mut c_void,
        summary: *mut FindSummary
    ) -> i32;
    zvpc_count(selector: *const Selector, count: *mut u32) -> i32;
    zvpc_wait(selector: *const Selector, timeout_ms: u32, still_running: *mut u32) -> i32;
    zvpc_close(
        selector: *const Selector,
        options: *const CloseOptions,
        callback: CloseCallback,
        context: *mut c_void,
        summary: *mut CloseSummary
    ) -> i32;
    zvpc_restart_list_create(list: *mut *mut RestartList) -> i32;
    zvpc_restart_list_free(list: *mut RestartList);
    zvpc_restart(
        list: *mut RestartList,
        callback: RestartCallback,
        context: *mut c_void,
        failed: *mut u32
    ) -> i32;
}
