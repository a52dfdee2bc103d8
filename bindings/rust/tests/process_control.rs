//! The Rust binding against the Linux build and real copies of the test fixture, under names
//! no other program has. ZVPC_FIXTURE names the fixture program.

use std::io::{BufRead, BufReader};
use std::path::{Path, PathBuf};
use std::process::{Child, Command, Stdio};
use std::sync::Mutex;
use std::time::{Duration, Instant};

use zv_processcontrol::{close, count, find, wait, CloseOptions, Outcome, Selector};

/// A folder of the test's own, removed with it.
struct Folder(PathBuf);

impl Folder {
    fn new(name: &str) -> Folder {
        let path = std::env::temp_dir().join(format!("{}-{}", name, std::process::id()));
        std::fs::create_dir_all(&path).unwrap();
        Folder(path)
    }
}

impl Drop for Folder {
    fn drop(&mut self) {
        let _ = std::fs::remove_dir_all(&self.0);
    }
}

/// A copy of the fixture running as folder/name, ended and reaped with the object.
struct Fixture(Child);

// Copying a program while another test thread forks would leave the copy open for writing in
// that child for a moment, and its start would fail with "text file busy".
static STARTING: Mutex<()> = Mutex::new(());

impl Fixture {
    fn start(folder: &Path, name: &str, arguments: &[&str]) -> Fixture {
        let _alone = STARTING
            .lock()
            .unwrap_or_else(|poisoned| poisoned.into_inner());
        let program = folder.join(name);
        if !program.exists() {
            std::fs::copy(
                std::env::var("ZVPC_FIXTURE").expect("ZVPC_FIXTURE"),
                &program,
            )
            .unwrap();
        }
        let mut child = Command::new(&program)
            .args(arguments)
            .stdin(Stdio::piped())
            .stdout(Stdio::piped())
            .spawn()
            .unwrap();
        let mut line = String::new();
        BufReader::new(child.stdout.as_mut().unwrap())
            .read_line(&mut line)
            .unwrap();
        assert_eq!(line, "ready\n");
        Fixture(child)
    }

    fn pid(&self) -> u32 {
        self.0.id()
    }
}

impl Drop for Fixture {
    fn drop(&mut self) {
        let _ = self.0.kill();
        let _ = self.0.wait();
    }
}

#[test]
fn finds_and_counts_a_program_by_name_and_folder() {
    let folder = Folder::new("zvpc-rs-find");
    let child = Fixture::start(&folder.0, "zvpc-rs-find", &[]);
    let found = find(&Selector::new().name("zvpc-rs-find")).unwrap();
    assert_eq!(found.len(), 1);
    assert_eq!(found[0].pid, child.pid());
    assert_eq!(found[0].parent_pid, std::process::id());
    assert_eq!(Path::new(&found[0].path), folder.0.join("zvpc-rs-find"));
    let selector = Selector::new()
        .folder(&folder.0)
        .names(["zvpc-rs-none", "zvpc-rs-find"]);
    assert_eq!(count(&selector).unwrap(), 1);
    assert_eq!(count(&Selector::new().name("zvpc-rs-none")).unwrap(), 0);
}

#[test]
fn closes_politely_and_by_force() {
    let folder = Folder::new("zvpc-rs-close");
    let polite = Fixture::start(&folder.0, "zvpc-rs-polite", &[]);
    let deaf = Fixture::start(&folder.0, "zvpc-rs-deaf", &["--ignore-term"]);
    let both = Selector::new().names(["zvpc-rs-polite", "zvpc-rs-deaf"]);
    let options = CloseOptions {
        timeout: Duration::from_millis(300),
        ..CloseOptions::default()
    };
    let report = close(&both, &options).unwrap();
    let mut outcomes: Vec<(u32, String)> = report
        .processes
        .iter()
        .map(|(process, outcome)| (process.pid, outcome.to_string()))
        .collect();
    outcomes.sort();
    let mut expected = vec![
        (polite.pid(), "closed".to_owned()),
        (deaf.pid(), "still-running".to_owned()),
    ];
    expected.sort();
    assert_eq!(outcomes, expected);
    assert_eq!(report.running, 1);

    let forced = CloseOptions {
        force: true,
        ..options
    };
    let report = close(&Selector::new().name("zvpc-rs-deaf"), &forced).unwrap();
    assert_eq!(report.processes.len(), 1);
    assert_eq!(report.processes[0].1, Outcome::Forced);
    assert_eq!(report.running, 0);
    assert_eq!(
        wait(
            &Selector::new().name("zvpc-rs-deaf"),
            Duration::from_secs(1)
        )
        .unwrap(),
        0
    );
}

#[test]
fn a_program_that_no_manager_runs_has_no_service_and_closes_as_ever() {
    let folder = Folder::new("zvpc-rs-plain");
    let child = Fixture::start(&folder.0, "zvpc-rs-plain", &[]);
    let selector = Selector::new().name("zvpc-rs-plain");
    let found = find(&selector).unwrap();
    assert_eq!(found.len(), 1);
    assert_eq!(found[0].service, "");
    let options = CloseOptions {
        services: true,
        ..CloseOptions::default()
    };
    let report = close(&selector, &options).unwrap();
    assert_eq!(report.processes.len(), 1);
    assert_eq!(
        (report.processes[0].0.pid, report.processes[0].1),
        (child.pid(), Outcome::Closed)
    );
    assert_eq!(report.stopped, 0);
}

#[test]
fn a_restart_brings_a_closed_program_back() {
    let folder = Folder::new("zvpc-rs-restart");
    let alive = folder.0.join("alive");
    std::fs::write(&alive, "\n").unwrap();
    let mut child = Fixture::start(
        &folder.0,
        "zvpc-rs-restart",
        &["--while", alive.to_str().unwrap()],
    );
    let selector = Selector::new().name("zvpc-rs-restart");
    let options = CloseOptions {
        restart: true,
        ..CloseOptions::default()
    };
    let report = close(&selector, &options).unwrap();
    assert_eq!(report.processes[0].1, Outcome::Closed);
    child.0.wait().unwrap();
    let records = report.restart.unwrap();
    let results = records.restart().unwrap();
    std::fs::remove_file(&alive).ok();
    assert_eq!(results.len(), 1);
    assert_eq!(
        (results[0].pid, results[0].outcome, results[0].reason),
        (child.pid(), "restarted", 0)
    );
    assert!(records.restart().unwrap().is_empty());
    let deadline = Instant::now() + Duration::from_secs(10);
    while count(&selector).unwrap() > 0 && Instant::now() < deadline {
        std::thread::sleep(Duration::from_millis(50));
    }
}

#[test]
fn a_bad_folder_or_name_is_the_librarys_error() {
    let error = find(&Selector::new().folder("/zvpc-rs-missing/folder")).unwrap_err();
    assert_eq!(error.status(), 6);
    assert_eq!(
        error.to_string(),
        "The folder does not exist or is not a folder."
    );
    let error = close(&Selector::new().folder("/"), &CloseOptions::default()).unwrap_err();
    assert_eq!(error.status(), 16);
    // ZVPC_ERROR_NOT_A_FILE_NAME: a path would match no process.
    let error = count(&Selector::new().name("/opt/zvpc-rs/app")).unwrap_err();
    assert_eq!(error.status(), 26);
}

#[test]
fn text_that_cannot_be_given_is_refused_before_the_call() {
    assert_eq!(
        count(&Selector::new().name("zvpc-rs-\0x"))
            .unwrap_err()
            .status(),
        7
    );
    assert_eq!(count(&Selector::new()).unwrap_err().status(), 3);
}
