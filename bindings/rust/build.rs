// Links libzvprocesscontrol from ZVPC_LIB_DIR when it is set, else where pkg-config says.
use std::env;
use std::process::Command;

fn main() {
    println!("cargo:rerun-if-env-changed=ZVPC_LIB_DIR");
    if let Ok(directory) = env::var("ZVPC_LIB_DIR") {
        println!("cargo:rustc-link-search=native={}", directory);
    } else if let Ok(output) = Command::new("pkg-config")
        .args(["--libs-only-L", "libzvprocesscontrol"])
        .output()
    {
        for flag in String::from_utf8_lossy(&output.stdout).split_whitespace() {
            if let Some(directory) = flag.strip_prefix("-L") {
                println!("cargo:rustc-link-search=native={}", directory);
            }
        }
    }
    println!("cargo:rustc-link-lib=dylib=zvprocesscontrol");
}
