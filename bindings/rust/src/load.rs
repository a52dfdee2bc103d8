//! Loads libzvprocesscontrol at the first call, as an rpath to the folder that build.rs found
//! it in would: a dependency cannot give the programs that use it an rpath, since cargo passes
//! its link arguments to none of them. The loader's own choice comes first (on Linux the folders
//! of LD_LIBRARY_PATH, on Windows its standard search: the program's folder, the system's,
//! PATH), then that folder, then on Linux the installed libraries (ldconfig's cache).

use std::env;
use std::ffi::{CStr, CString, OsStr};
use std::os::raw::{c_char, c_int, c_void};
use std::path::{Path, PathBuf};
use std::ptr;
use std::sync::atomic::{AtomicPtr, Ordering};

use crate::sys::Functions;

#[cfg(windows)]
const FILE: &str = "libzvprocesscontrol.dll";
#[cfg(target_os = "macos")]
const FILE: &str = "libzvprocesscontrol.dylib";
#[cfg(not(any(windows, target_os = "macos")))]
const FILE: &str = "libzvprocesscontrol.so.1";

/// A loaded library, never unloaded: its texts and functions stay valid for the process's life.
pub struct Library(*mut c_void);

impl Library {
    pub fn symbol(&self, name: &str) -> Result<*mut c_void, String> {
        let found = unsafe { platform::symbol(self.0, name.as_ptr().cast()) };
        if found.is_null() {
            return Err(format!("it has no {}", name.trim_end_matches('\0')));
        }
        Ok(found)
    }
}

fn candidates() -> Vec<PathBuf> {
    let mut candidates = Vec::new();
    if cfg!(windows) {
        candidates.push(PathBuf::from(FILE));
    } else if let Some(folders) = env::var_os("LD_LIBRARY_PATH") {
        candidates.extend(env::split_paths(&folders).map(|folder| folder.join(FILE)));
        candidates.retain(|candidate| candidate.is_file());
    }
    // Where build.rs found it; on Windows a build tree's or install's DLLs lie in bin/, beside
    // the lib/ that holds the import library.
    if let Some(folder) = option_env!("ZVPC_FOUND_LIB_DIR").filter(|folder| !folder.is_empty()) {
        candidates.push(Path::new(folder).join(FILE));
        if cfg!(windows) {
            candidates.push(Path::new(folder).join("..").join("bin").join(FILE));
        }
    }
    if !cfg!(windows) {
        candidates.push(PathBuf::from(FILE));
    }
    candidates
}

fn load() -> Result<Functions, String> {
    let mut failures = Vec::new();
    for candidate in candidates() {
        match unsafe { platform::open(candidate.as_os_str()) } {
            Ok(handle) => {
                return Functions::load(&Library(handle))
                    .map_err(|why| format!("{}: {}", candidate.display(), why))
            }
            Err(why) => failures.push(format!("{}: {}", candidate.display(), why)),
        }
    }
    Err(format!(
        "libzvprocesscontrol could not be loaded ({}); build with ZVPC_LIB_DIR or \
         PKG_CONFIG_PATH naming the library's folder, or put that folder in {}",
        failures.join("; "),
        if cfg!(windows) {
            "PATH"
        } else {
            "LD_LIBRARY_PATH"
        }
    ))
}

static LOADED: AtomicPtr<Functions> = AtomicPtr::new(ptr::null_mut());

/// The library's functions; panics, saying what was tried, when it cannot be loaded.
pub fn functions() -> &'static Functions {
    let mut loaded = LOADED.load(Ordering::Acquire);
    if loaded.is_null() {
        let fresh = Box::into_raw(Box::new(load().unwrap_or_else(|why| panic!("{}", why))));
        loaded = match LOADED.compare_exchange(
            ptr::null_mut(),
            fresh,
            Ordering::AcqRel,
            Ordering::Acquire,
        ) {
            Ok(_) => fresh,
            Err(first) => {
                // Another thread loaded it first; this load only counted one more reference.
                drop(unsafe { Box::from_raw(fresh) });
                first
            }
        };
    }
    unsafe { &*loaded }
}

#[cfg(not(windows))]
mod platform {
    use super::*;
    use std::os::unix::ffi::OsStrExt;

    const RTLD_NOW: c_int = 2;

    #[link(name = "dl")]
    extern "C" {
        fn dlopen(file: *const c_char, mode: c_int) -> *mut c_void;
        fn dlsym(handle: *mut c_void, name: *const c_char) -> *mut c_void;
        fn dlerror() -> *mut c_char;
    }

    pub unsafe fn open(file: &OsStr) -> Result<*mut c_void, String> {
        let file = CString::new(file.as_bytes()).map_err(|_| "a NUL in its path".to_owned())?;
        let handle = dlopen(file.as_ptr(), RTLD_NOW);
        if handle.is_null() {
            let why = dlerror();
            return Err(if why.is_null() {
                "dlopen failed".to_owned()
            } else {
                CStr::from_ptr(why).to_string_lossy().into_owned()
            });
        }
        Ok(handle)
    }

    pub unsafe fn symbol(handle: *mut c_void, name: *const c_char) -> *mut c_void {
        dlsym(handle, name)
    }
}

#[cfg(windows)]
mod platform {
    use super::*;
    use std::os::windows::ffi::OsStrExt;

    #[link(name = "kernel32")]
    extern "system" {
        fn LoadLibraryW(file: *const u16) -> *mut c_void;
        fn GetProcAddress(module: *mut c_void, name: *const c_char) -> *mut c_void;
        fn GetLastError() -> u32;
    }

    pub unsafe fn open(file: &OsStr) -> Result<*mut c_void, String> {
        let wide: Vec<u16> = file.encode_wide().chain(Some(0)).collect();
        let module = LoadLibraryW(wide.as_ptr());
        if module.is_null() {
            return Err(format!("LoadLibraryW failed with error {}", GetLastError()));
        }
        Ok(module)
    }

    pub unsafe fn symbol(module: *mut c_void, name: *const c_char) -> *mut c_void {
        GetProcAddress(module, name)
    }
}
