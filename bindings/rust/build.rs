// Finds libzvprocesscontrol in ZVPC_LIB_DIR when it is set, else where pkg-config says, and
// gives its folder to the crate (ZVPC_FOUND_LIB_DIR), which loads it from there at run time as
// an rpath would (src/load.rs); when neither finds it, the build fails saying what to set.
use std::env;
use std::path::{Path, PathBuf};
use std::process::{exit, Command};

fn main() {
    // A first build that failed for want of the library must run again once one is set.
    for variable in [
        "ZVPC_LIB_DIR",
        "PKG_CONFIG",
        "PKG_CONFIG_PATH",
        "PKG_CONFIG_LIBDIR",
        "PKG_CONFIG_SYSROOT_DIR",
    ] {
        println!("cargo:rerun-if-env-changed={}", variable);
    }
    println!("cargo:rerun-if-changed=build.rs");

    let windows = env::var("CARGO_CFG_TARGET_OS").map_or(false, |os| os == "windows");
    let shared = if windows {
        "libzvprocesscontrol.dll.a"
    } else {
        "libzvprocesscontrol.so"
    };
    let folder = match env::var_os("ZVPC_LIB_DIR") {
        Some(directory) => {
            let directory = PathBuf::from(directory);
            if !holds_library(&directory) {
                fail(&format!(
                    "ZVPC_LIB_DIR={} holds no {}: set it to the folder that does",
                    directory.display(),
                    shared
                ));
            }
            Some(directory)
        }
        // No folder: pkg-config knows it in a folder of the loader's own.
        None => match pkg_config_folders() {
            Some(folders) => folders.into_iter().next(),
            None => fail(&format!(
                "libzvprocesscontrol not found: set ZVPC_LIB_DIR=<the folder with {}> (a build \
                 tree's lib folder), or, after `cmake --install <build> --prefix <prefix>`, \
                 PKG_CONFIG_PATH=<prefix>/lib/pkgconfig (on Debian \
                 <prefix>/lib/<triplet>/pkgconfig, where libzvprocesscontrol.pc lies)",
                shared
            )),
        },
    };
    let folder = folder.map(|folder| folder.canonicalize().unwrap_or(folder));
    let shown = folder.as_ref().map(|folder| folder.display().to_string());
    println!(
        "cargo:rustc-env=ZVPC_FOUND_LIB_DIR={}",
        shown.clone().unwrap_or_default()
    );
    // A dependent's own build script reads it as DEP_ZVPROCESSCONTROL_LIB_DIR.
    if let Some(shown) = shown {
        println!("cargo:lib_dir={}", shown);
    }
}

fn fail(message: &str) -> ! {
    eprintln!("{}", message);
    exit(1)
}

fn holds_library(directory: &Path) -> bool {
    [
        "libzvprocesscontrol.so",
        "libzvprocesscontrol.so.1",
        "libzvprocesscontrol.dylib",
        "libzvprocesscontrol.dll.a",
        "libzvprocesscontrol.dll",
    ]
    .iter()
    .any(|file| directory.join(file).exists())
}

/// The -L folders of `pkg-config --libs libzvprocesscontrol` (none for a system folder), or
/// `None` when pkg-config is missing or does not know the library.
fn pkg_config_folders() -> Option<Vec<PathBuf>> {
    let program = env::var_os("PKG_CONFIG").unwrap_or_else(|| "pkg-config".into());
    let output = Command::new(program)
        .args(["--libs-only-L", "libzvprocesscontrol"])
        .output()
        .ok()?;
    if !output.status.success() {
        return None;
    }
    Some(
        String::from_utf8_lossy(&output.stdout)
            .split_whitespace()
            .filter_map(|flag| flag.strip_prefix("-L"))
            .map(PathBuf::from)
            .collect(),
    )
}
