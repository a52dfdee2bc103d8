//! A newcomer's program over the crate: it starts a program of its own from a folder no other
//! program uses, finds it by that folder and closes it.
//!   consumer PROGRAM FOLDER

use std::io::{BufRead, BufReader};
use std::process::{Command, Stdio};
use std::time::Duration;

use zv_processcontrol::{close, find, CloseOptions, Outcome, Selector};

fn main() -> Result<(), Box<dyn std::error::Error>> {
    let mut arguments = std::env::args_os().skip(1);
    let (fixture, folder) = match (arguments.next(), arguments.next()) {
        (Some(fixture), Some(folder)) => (fixture, std::path::PathBuf::from(folder)),
        _ => return Err("usage: consumer PROGRAM FOLDER".into()),
    };
    let program = folder.join("zvpc-rs-install");
    std::fs::copy(&fixture, &program)?;
    // It lives until its standard input closes, so it ends with this program whatever happens.
    let mut child = Command::new(&program)
        .stdin(Stdio::piped())
        .stdout(Stdio::piped())
        .spawn()?;
    let mut line = String::new();
    BufReader::new(child.stdout.take().ok_or("no output")?).read_line(&mut line)?;

    let selector = Selector::new().folder(&folder);
    let found = find(&selector)?;
    if found.len() != 1 || found[0].pid != child.id() {
        return Err(format!("found {:?}, not {}", found, child.id()).into());
    }
    let options = CloseOptions {
        timeout: Duration::from_secs(5),
        ..CloseOptions::default()
    };
    let report = close(&selector, &options)?;
    child.wait()?;
    for (process, outcome) in &report.processes {
        println!("{} {} {}", process.name, process.pid, outcome);
    }
    match report.processes.as_slice() {
        [(process, Outcome::Closed)] if process.pid == child.id() => Ok(()),
        _ => Err("the program was not closed".into()),
    }
}
