//! The Rust binding against the Linux build and real copies of the test fixture, under names
//! no other program has. ZVPC_FIXTURE names the fixture program.

use std::io::{BufRead, BufReader};
use std::path::{Path, PathBuf};
use std::process::{Child, Command, Stdio};
use std::sync::Mutex;
use std::time::{Duration, Instant, SystemTime};

use zv_processcontrol::{
    close, close_recording, count, find, wait, CloseOptions, Outcome, RestartList, Selector,
};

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

/// The library's form of the caller's user: its name, or its ID where no name is known.
fn user_name() -> String {
    let by_name = Command::new("id").arg("-un").output().unwrap();
    let output = if by_name.status.success() {
        by_name
    } else {
        Command::new("id").arg("-u").output().unwrap()
    };
    String::from_utf8(output.stdout)
        .unwrap()
        .trim_end()
        .to_owned()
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
    assert_eq!(found[0].description, "");
    assert_eq!(found[0].user, user_name());
    // Linux counts a start in clock ticks since a boot time known to the second.
    let started = found[0].started.expect("a start time");
    let apart = match SystemTime::now().duration_since(started) {
        Ok(before) => before,
        Err(after) => after.duration(),
    };
    assert!(apart < Duration::from_secs(5), "started {started:?}");
    let selector = Selector::new()
        .folder(&folder.0)
        .names(["zvpc-rs-none", "zvpc-rs-find"]);
    assert_eq!(count(&selector).unwrap(), 1);
    assert_eq!(count(&Selector::new().name("zvpc-rs-none")).unwrap(), 0);
}

#[test]
fn a_close_of_a_folder_names_every_file_used_and_settles_as_asked() {
    let folder = Folder::new("zvpc-rs-uses");
    let data = folder.0.join("data.txt");
    std::fs::write(&data, "zvpc").unwrap();
    let child = Fixture::start(&folder.0, "zvpc-rs-uses", &["--open", data.to_str().unwrap()]);
    let selector = Selector::new().folder(&folder.0).using_folder(true);
    let found = find(&selector).unwrap();
    let record = found.iter().find(|process| process.pid == child.pid()).unwrap();
    assert_eq!(record.use_paths.first(), Some(&record.use_path));
    let mut paths = record.use_paths.clone();
    paths.sort();
    let mut expected = vec![
        data.to_str().unwrap().to_owned(),
        folder.0.join("zvpc-rs-uses").to_str().unwrap().to_owned(),
    ];
    expected.sort();
    assert_eq!(paths, expected);
    let options = CloseOptions {
        timeout: Duration::from_secs(5),
        settle: Some(Duration::ZERO),
        ..CloseOptions::default()
    };
    let report = close(&selector, &options).unwrap();
    assert_eq!(report.processes.len(), 1);
    assert_eq!(report.processes[0].1, Outcome::Closed);
    assert_eq!((report.running, report.held_files), (0, 0));
}

#[test]
fn a_program_whose_executable_was_replaced_is_outdated_and_closes() {
    let folder = Folder::new("zvpc-rs-outdated");
    let child = Fixture::start(&folder.0, "zvpc-rs-outdated", &[]);
    let program = folder.0.join("zvpc-rs-outdated");
    let selector = Selector::new().name("zvpc-rs-outdated").outdated(true);
    assert!(find(&selector).unwrap().is_empty());
    std::fs::copy(&program, folder.0.join("new")).unwrap();
    std::fs::rename(folder.0.join("new"), &program).unwrap();
    let found = find(&selector).unwrap();
    assert_eq!(found.len(), 1);
    assert_eq!(found[0].pid, child.pid());
    assert_eq!((found[0].uses, found[0].outdated_count), (1, 1));
    assert!(!found[0].needs_reboot);
    assert_eq!(found[0].use_paths, [program.to_str().unwrap().to_owned()]);
    let options = CloseOptions {
        settle: Some(Duration::ZERO),
        ..CloseOptions::default()
    };
    let report = close(&selector, &options).unwrap();
    assert_eq!(report.processes.len(), 1);
    assert_eq!(report.processes[0].1, Outcome::Closed);
    assert_eq!(report.needs_reboot, 0);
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
fn two_threads_close_into_one_list_and_one_restart_brings_each_back_once() {
    let folder = Folder::new("zvpc-rs-shared");
    let alive = folder.0.join("alive");
    std::fs::write(&alive, "\n").unwrap();
    let names = ["zvpc-rs-shared-a", "zvpc-rs-shared-b"];
    let mut children: Vec<Fixture> = names
        .iter()
        .map(|name| Fixture::start(&folder.0, name, &["--while", alive.to_str().unwrap()]))
        .collect();
    let records = RestartList::new().unwrap();
    let options = CloseOptions::default();
    std::thread::scope(|scope| {
        for name in names {
            let (records, options) = (&records, &options);
            scope.spawn(move || {
                let report =
                    close_recording(&Selector::new().name(name), options, records).unwrap();
                assert_eq!(report.processes.len(), 1, "{name}");
                assert_eq!(report.processes[0].1, Outcome::Closed, "{name}");
                assert!(report.restart.is_none());
            });
        }
    });
    for child in &mut children {
        child.0.wait().unwrap();
    }
    let results = records.restart().unwrap();
    std::fs::remove_file(&alive).ok();
    let mut restarted: Vec<(u32, &str, i32)> = results
        .iter()
        .map(|result| (result.pid, result.outcome, result.reason))
        .collect();
    restarted.sort();
    let mut expected: Vec<(u32, &str, i32)> = children
        .iter()
        .map(|child| (child.pid(), "restarted", 0))
        .collect();
    expected.sort();
    assert_eq!(restarted, expected);
    assert!(records.restart().unwrap().is_empty());
    assert_eq!(
        wait(&Selector::new().names(names), Duration::from_secs(10)).unwrap(),
        0
    );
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

// A stand-in character would turn odd\xff into odd\u{FFFD}: another folder, another name, here
// a running program's.
#[cfg(unix)]
#[test]
fn a_name_or_folder_that_is_not_utf8_is_refused_and_chooses_nothing() {
    use std::ffi::OsStr;
    use std::os::unix::ffi::OsStrExt;

    let folder = Folder::new("zvpc-rs-odd");
    let odd_folder = folder.0.join(OsStr::from_bytes(b"odd\xff"));
    let stand_in_folder = folder.0.join("odd\u{FFFD}");
    std::fs::create_dir(&odd_folder).unwrap();
    std::fs::create_dir(&stand_in_folder).unwrap();
    let child = Fixture::start(&stand_in_folder, "zvpc-rs-odd\u{FFFD}", &[]);
    let odd_name = OsStr::from_bytes(b"zvpc-rs-odd\xff");
    let polite = CloseOptions {
        timeout: Duration::from_millis(300),
        ..CloseOptions::default()
    };
    for selector in [
        Selector::new().folder(&odd_folder),
        Selector::new().name(odd_name),
        Selector::new().names([OsStr::new("zvpc-rs-none"), odd_name]),
        Selector::new().folder(&stand_in_folder).name(odd_name),
    ] {
        let errors = [
            find(&selector).map(|_| ()).unwrap_err(),
            count(&selector).map(|_| ()).unwrap_err(),
            wait(&selector, Duration::ZERO).map(|_| ()).unwrap_err(),
            close(&selector, &polite).map(|_| ()).unwrap_err(),
        ];
        for error in errors {
            assert_eq!(
                (error.status(), error.to_string()),
                (7, "A text is not valid UTF-8.".to_owned()),
                "{selector:?}"
            );
        }
    }
    let found = find(&Selector::new().folder(&stand_in_folder)).unwrap();
    assert_eq!(
        found.iter().map(|process| process.pid).collect::<Vec<_>>(),
        [child.pid()]
    );
}

#[test]
fn a_timeout_longer_than_a_day_is_refused_before_the_call() {
    let folder = Folder::new("zvpc-rs-timeout");
    let child = Fixture::start(&folder.0, "zvpc-rs-timeout", &[]);
    let selector = Selector::new().name("zvpc-rs-timeout");
    let day = Duration::from_secs(24 * 60 * 60);
    for timeout in [
        day + Duration::from_nanos(1),
        day + Duration::from_millis(1),
        Duration::from_secs(u64::from(u32::MAX)),
        Duration::MAX,
    ] {
        let options = CloseOptions {
            timeout,
            force: true,
            ..CloseOptions::default()
        };
        for error in [
            wait(&selector, timeout).map(|_| ()).unwrap_err(),
            close(&selector, &options).map(|_| ()).unwrap_err(),
        ] {
            assert_eq!(
                (error.status(), error.to_string()),
                (11, "The timeout is longer than one day.".to_owned()),
                "{timeout:?}"
            );
        }
    }
    // A fraction of a millisecond is waited for, not taken for none.
    assert_eq!(wait(&selector, Duration::from_nanos(1)).unwrap(), 1);
    assert_eq!(count(&selector).unwrap(), 1);
    assert_eq!(find(&selector).unwrap()[0].pid, child.pid());
}
