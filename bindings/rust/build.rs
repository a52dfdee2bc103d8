// Links libzvprocesscontrol from ZVPC_LIB_DIR when it is set, else where pkg-config says, and
// says what to set when neither finds it.
use std::env;
use std::path::{Path, PathBuf};
use std::process::Command;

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
    match env::var_os("ZVPC_LIB_DIR") {
        Some(directory) => {
            let directory = PathBuf::from(directory);
            if !holds_library(&directory) {
                look_again_next_build();
                println!(
                    "cargo:warning=ZVPC_LIB_DIR={} holds no {}: set it to the folder that does",
                    directory.display(),
                    shared
                );
            }
            link_from(&[directory]);
        }
        None => match pkg_config_folders() {
            Some(folders) => link_from(&folders),
            None => not_found(shared, windows),
        },
    }
    println!("cargo:rustc-link-lib=dylib=zvprocesscontrol");
}

// Cargo runs a build script again only when what it named changes, and the library's install
// (into a pkg-config folder or ZVPC_LIB_DIR) changes no variable: while the library is not found,
// a path that never exists makes every build look again.
fn look_again_next_build() {
    let out = PathBuf::from(env::var_os("OUT_DIR").unwrap_or_default());
    println!(
        "cargo:rerun-if-changed={}",
        out.join("library-not-found").display()
    );
}

fn not_found(shared: &str, windows: bool) {
    look_again_next_build();
    println!(
        "cargo:warning=libzvprocesscontrol not found: set ZVPC_LIB_DIR=<the folder with {}> (a \
         build tree's lib folder), or, after `cmake --install <build> --prefix <prefix>`, \
         PKG_CONFIG_PATH=<prefix>/lib/pkgconfig (on Debian <prefix>/lib/<triplet>/pkgconfig, \
         where libzvprocesscontrol.pc lies); at run time the loader needs the library's folder \
         too ({})",
        shared,
        if windows {
            "PATH, for libzvprocesscontrol.dll"
        } else {
            "LD_LIBRARY_PATH, or an rpath"
        }
    );
}

fn holds_library(directory: &Path) -> bool {
    [
        "libzvprocesscontrol.so",
        "libzvprocesscontrol.dylib",
        "libzvprocesscontrol.a",
        "libzvprocesscontrol.dll.a",
        "zvprocesscontrol.lib",
    ]
    .iter()
    .any(|file| directory.join(file).exists())
}

// The first folder reaches a dependent's own build script as DEP_ZVPROCESSCONTROL_LIB_DIR, for
// an rpath of its own: a dependency's link arguments never reach the dependent's programs.
fn link_from(folders: &[PathBuf]) {
    for directory in folders {
        println!("cargo:rustc-link-search=native={}", directory.display());
    }
    if let Some(first) = folders.first() {
        println!("cargo:lib_dir={}", first.display());
    }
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
