/* libzvprocesscontrol: find the processes that run a program, close them politely, wait for
 * them, end them by force, and never touch another process.
 *
 * A plain C interface, for C, C++ of any compiler, and other languages (C#, Python's ctypes,
 * Inno Setup, NSIS plugins). Every function returns a zvpc_status, never throws, keeps no
 * state between calls and may be called from several threads at once. Structs that the caller
 * fills carry their own size first, so that later versions can add fields: a struct of an
 * earlier version's size (the ..._SIZE_V1 macros) is accepted, and only its fields are read or
 * written.
 *
 * Text: each function taking text has a UTF-8 form and a UTF-16 form (suffix _w), both
 * NUL-terminated. Names are executable file names, compared whole, extension included: on
 * Linux exactly, and on Windows (on Linux with ZVPC_IGNORE_CASE) with only the ASCII letters
 * A-Z folding together; a name that no executable's file name can be is refused
 * (ZVPC_ERROR_NOT_A_FILE_NAME).
 * Names and folders are at most ZVPC_TEXT_MAX code units long.
 *
 * An answer never counts a process as not running because it could not be read: a process
 * that runs but cannot be read for lack of memory or file descriptors, or for any reason but
 * having ended, makes the call fail with a status that says why.
 *
 * Callbacks must return: leaving one with longjmp or a foreign exception leaks what the call
 * holds (memory, descriptors, process handles).
 *
 * On Windows every function uses the C calling convention (__cdecl), whatever the caller's
 * default: a C# caller declares CallingConvention.Cdecl. */
#ifndef ZV_PROCESSCONTROL_H
#define ZV_PROCESSCONTROL_H

/* A C header: C++'s checks for typedefs, macros and headers do not apply.
   NOLINTBEGIN */

#include <stddef.h>
#include <stdint.h>

/* LIBZVPROCESSCONTROL_STATIC: linked into the caller itself, as the NSIS plugin is. */
#if defined(LIBZVPROCESSCONTROL_STATIC)
#define ZVPC_API
#if defined(_WIN32)
#define ZVPC_CALL __cdecl
#else
#define ZVPC_CALL
#endif
#elif defined(_WIN32)
#if defined(LIBZVPROCESSCONTROL_BUILDING)
#define ZVPC_API __declspec(dllexport)
#else
#define ZVPC_API __declspec(dllimport)
#endif
#define ZVPC_CALL __cdecl
#else
#define ZVPC_API __attribute__((visibility("default")))
#define ZVPC_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A UTF-16 code unit: wchar_t on Windows, char16_t in C++ elsewhere, uint16_t in C (which is
 * what C11's char16_t is). */
#if defined(_WIN32)
typedef wchar_t zvpc_char16;
#elif defined(__cplusplus)
typedef char16_t zvpc_char16;
#else
typedef uint16_t zvpc_char16;
#endif

/* ---- Results ---------------------------------------------------------------------------- */

typedef int32_t zvpc_status;

#define ZVPC_OK 0
#define ZVPC_ERROR_NULL_ARGUMENT 1         /* a pointer that must be given is null */
#define ZVPC_ERROR_STRUCT_SIZE 2           /* a struct's size field is not one this library knows */
#define ZVPC_ERROR_NO_SELECTOR 3           /* neither a name nor a folder was given */
#define ZVPC_ERROR_EMPTY_NAME 4            /* the name is the empty string */
#define ZVPC_ERROR_EMPTY_FOLDER 5          /* the folder is the empty string */
#define ZVPC_ERROR_FOLDER_NOT_FOUND 6      /* the folder does not exist or is not a folder */
#define ZVPC_ERROR_INVALID_UTF8 7          /* a text is not valid UTF-8 */
#define ZVPC_ERROR_INVALID_UTF16 8         /* a text is not valid UTF-16 */
#define ZVPC_ERROR_TEXT_TOO_LONG 9         /* a text is longer than ZVPC_TEXT_MAX */
#define ZVPC_ERROR_BUFFER_TOO_SMALL 10     /* an output buffer cannot hold the result */
#define ZVPC_ERROR_TIMEOUT_OUT_OF_RANGE 11 /* a timeout is larger than ZVPC_TIMEOUT_MAX */
#define ZVPC_ERROR_UNKNOWN_FLAGS 12        /* a flags field has bits this library does not know */
#define ZVPC_ERROR_OUT_OF_MEMORY 13        /* memory ran out */
#define ZVPC_ERROR_PROCESS_LIST 14         /* the system's process list could not be read */
#define ZVPC_ERROR_OUT_OF_DESCRIPTORS 15   /* the caller has no file descriptor or handle left */
#define ZVPC_ERROR_BROAD_FOLDER 16         /* the folder is a root or holds the system's folders */
#define ZVPC_ERROR_NOT_RESTARTABLE 17    /* what starting a process again needs could not be read */
#define ZVPC_ERROR_EXECUTABLE_MISSING 18 /* the program's executable is no longer there */
#define ZVPC_ERROR_USER_SWITCH 19        /* the program could not be started as its own user */
#define ZVPC_ERROR_START_FAILED 20       /* the system could not start the program */
/* Since version 1.3. Some processes could not be inspected for their use of the folder (since
 * 1.9 also: a file of the folder stands for a process the call could not see, or with a folder
 * alone a process's executable could not be read): the answer that goes with it (a count, what
 * still runs) holds only for those that could. */
#define ZVPC_ERROR_UNINSPECTED 21
#define ZVPC_ERROR_TOO_MANY_NAMES 22 /* name_count is larger than ZVPC_NAMES_MAX */
#define ZVPC_ERROR_KNOWN_FOLDERS 23  /* the system's top folders could not all be named */
/* Since version 1.4. A service manager could not be reached, or refused what was asked. */
#define ZVPC_ERROR_SERVICE_MANAGER 24
/* Since version 1.5. The service manager no longer knows the service: it was deleted, or it was a
 * transient unit, which its manager forgets once it stops. */
#define ZVPC_ERROR_SERVICE_GONE 25
/* Since version 1.7. A name is not one that a process's executable file name can take, so that it
 * would match no process and the answer would be "not running": it holds a path separator ("/",
 * on Windows also "\") or a wildcard ("*", "?"), or is "." or "..". On Windows also one that
 * holds a character that no file name may hold (":", the double quote, "<", ">", "|", a control
 * character), ends with "." or a space, or has no extension ("app" for "app.exe"): Windows names
 * a process with its executable's extension, which a program's executable has in practice. Only
 * the system's own processes (System, Registry) have none; a program without one is chosen by
 * its folder. */
#define ZVPC_ERROR_NOT_A_FILE_NAME 26
/* Since version 1.9. Another close over the same folder (of this process or another) held the
 * folder for the whole of the timeout: nothing was asked or ended. One close at a time takes a
 * folder, so that two updaters never close, update and start one program twice over; a
 * ZVPC_OUTDATED close with no folder takes a lock of its own the same way. */
#define ZVPC_ERROR_BUSY 27

/* An English sentence for a status, UTF-8, never null; the text lives as long as the library
 * stays loaded. Unknown values give a text that says so. */
ZVPC_API const char* ZVPC_CALL zvpc_status_message(zvpc_status status);

/* Copies the same text into buffer (capacity bytes, NUL included). *length, when not null,
 * receives the text's length without the NUL, also when the buffer is too small. */
ZVPC_API zvpc_status ZVPC_CALL zvpc_copy_status_message(zvpc_status status, char* buffer,
                                                        size_t capacity, size_t* length);

/* Longest name or folder, in code units, without the NUL. */
#define ZVPC_TEXT_MAX 32767
/* Most names in one selector (since version 1.3). */
#define ZVPC_NAMES_MAX 65536u
/* Longest timeout: one day. */
#define ZVPC_TIMEOUT_MAX 86400000u

/* ---- Choosing processes ----------------------------------------------------------------- */

/* Flags of a selector. */
/* Also report the calling process and its ancestors, and since 1.7 the spared_pids' processes
 * and theirs, which are otherwise left out (spared). */
#define ZVPC_INCLUDE_CALLER 0x1u
/* Also choose the descendants of every chosen process: those whose chain of parents leads to
 * one, each parent having started no later than its child, so that a reused ID never makes a
 * stranger a descendant. A process whose parent ended before the call has lost that link. Since
 * version 1.9 a console program's host (Windows' conhost.exe), which ends with the programs it
 * serves, is never a descendant. */
#define ZVPC_TREE 0x2u
/* Only processes of the caller's user (Linux: the real user ID; Windows: the user of the
 * process's token). A process whose user cannot be read is left out and counted
 * (unreadable_users). */
#define ZVPC_SAME_USER 0x4u
/* Accept a folder that is refused otherwise: a file-system root (Linux "/"; Windows a drive or
 * share root), or a folder that is or holds one of the system's or the users' top folders
 * (Linux /usr, /etc, /home, the caller's home and the like; Windows the Windows folder, Program
 * Files, ProgramData, Users, the caller's profile and AppData folders, as the system names
 * them). A folder inside those is always accepted. */
#define ZVPC_ALLOW_BROAD 0x8u
/* The folder test chooses the processes that use anything inside the folder: their executable,
 * a library or file they have loaded or mapped, a file they hold open, their working folder, or
 * (Linux) their root. On Linux a file counts by what it is, not by the name it was reached by:
 * a hard link of one of the folder's files is the folder's, whichever name a process used.
 * The 32-bit Windows library sees 64-bit processes' modules through zvpc-inspect64.exe, which
 * must lie beside the module that holds the library.
 * A process that cannot be inspected fully (another user's, a protected one, a 64-bit
 * process's modules when that helper is missing or fails) and was not seen to use the folder is
 * never taken for one that does not: it is counted (uninspected) and, with
 * ZVPC_REPORT_UNINSPECTED, reported with ZVPC_PROCESS_UNINSPECTED.
 * Since version 1.9 every answer about a folder (with or without this flag: none runs from it,
 * none uses it, all closed) also asks the folder's own files, and is clean only when they agree
 * with the walk. Linux asks the kernel for a write lease on each regular file of the tree (it is
 * refused while any other open description of the file exists: a descriptor, a mapping, a
 * running executable, also through a hard link, a bind mount, another mount namespace, an
 * io_uring registration or an overlay) and lets go at once; Windows opens each file for writing
 * and deletion and each folder, the folder itself included, for deletion, sharing everything,
 * and lets go at once (a sharing violation: a running program, a loaded library, a working
 * folder, a handle that shares neither). A held file that no process the call inspected uses
 * stands for one it could not see: the answer is then "could not be checked" (held_files,
 * ZVPC_ERROR_UNINSPECTED from zvpc_count and zvpc_wait, the file reported with
 * ZVPC_REPORT_HELD_FILES). A file that cannot say (Linux: not the caller's, who lacks
 * CAP_LEASE, or on a file system without leases; Windows: one the caller may not open so; a
 * folder that cannot be listed) counts so only while some process could not be inspected. When
 * every file has said, and each held one is used by a process the call reports, the processes
 * that could not be inspected are taken for ones that use nothing of the folder: neither
 * counted nor reported. A close (but a dry run) asks the files at its end, after closing the
 * others, and counts and reports what could not be inspected as that last look finds it. A tree
 * past 262144 entries or 128 levels is not asked and vouches for nothing. With a deadline (a
 * close's, a wait's; at least a second once the walk is done) the files not asked by then are
 * counted and named.
 * What neither the walk nor the files see: a file mapped or run by a process that could not be
 * inspected once the file was removed from the folder (it has no name left to ask); on Linux a
 * working folder (a folder cannot be leased, nor does a working folder keep a file from being
 * replaced); on Windows a handle that shares writing and deletion, a file mapped as data whose
 * handle was closed, and alternate data streams. */
#define ZVPC_USING_FOLDER 0x10u
/* With ZVPC_USING_FOLDER (since 1.9 or ZVPC_OUTDATED), also report the processes that could not
 * be inspected. A close
 * reports them with ZVPC_OUTCOME_UNINSPECTED and never signals them. */
#define ZVPC_REPORT_UNINSPECTED 0x20u
/* Since version 1.6, with a folder (before 1.9 only with ZVPC_USING_FOLDER on Windows): report
 * after the processes each of the folder's files that held_files counts, and, while processes
 * stay uninspected, each held one that only processes the call does not report use, as a record
 * with ZVPC_PROCESS_HELD_FILE and ZVPC_PROCESS_UNINSPECTED: pid 0, name and path "", use_path
 * the file. A close reports them with ZVPC_OUTCOME_UNINSPECTED. */
#define ZVPC_REPORT_HELD_FILES 0x40u
/* Since version 1.6, with a folder: the folder's files vouch for no process, and every process
 * that could not be inspected stays so, as before 1.6; a held file still stands for a process
 * the call could not see. */
#define ZVPC_STRICT_INSPECTION 0x80u
/* Since version 1.9, Linux: a name matches the executable's file name with the ASCII letters
 * A-Z and a-z in any case. Without it a Linux name matches exactly, as pgrep, pkill and pidof
 * match (before 1.9 always in any case). Windows compares names in any case either way. */
#define ZVPC_IGNORE_CASE 0x100u
/* Since version 1.9. Chooses the processes that run a file which is no longer the file at its
 * path, as an update leaves them until they are started again: their executable, or a file they
 * have mapped executable (a shared library), whose path now names another file (Linux: another
 * device and inode; Windows: another file ID) or none. Linux tells such a mapping by the kernel's
 * mark of a file removed from its place (" (deleted)" in /proc/PID/maps) and looks its path up in
 * the process's own root and mount namespace (/proc/PID/root), so that a container's processes
 * are judged against the container's files: the path of a process of another mount namespace is
 * the one that namespace gives it. A path that names the very file again is not outdated.
 * Not outdated: memory that no path names (memfd, SysV shared memory, anonymous mappings), files
 * mapped as data or held open (a file a program deleted while it keeps it so), and a library
 * removed, not replaced, that the program itself wrote after it started (a native library that
 * Java's JNA or Netty unpack, load and delete): told by the mapped file's modification time,
 * which only a caller with CAP_SYS_ADMIN may read (/proc/PID/map_files); for another caller such
 * a library counts. Nor are a script's files that an interpreter runs (they are read, not
 * mapped), nor a file replaced by renaming it aside, whose mapping follows it to its new name.
 * No name or folder is needed: without them every process is asked; a name narrows the question
 * to that program. With a folder only the folder's files count (by the path the process's
 * namespace gives them); with ZVPC_USING_FOLDER the process may run from anywhere, without it its
 * executable must lie inside the folder too. The folder's own files are not asked: they cannot
 * vouch for a file that is no longer there.
 * A process whose files could not be read (another user's, one that is not dumpable, PID 1 in a
 * container) is counted as uninspected and, with ZVPC_REPORT_UNINSPECTED, reported with
 * ZVPC_PROCESS_UNINSPECTED; never as one that runs nothing outdated, so that zvpc_count returns
 * ZVPC_ERROR_UNINSPECTED then.
 * Each record: uses holds ZVPC_USES_EXECUTABLE and ZVPC_USES_MODULE for the kinds of its outdated
 * files, use_path and use_paths the first ZVPC_OUTDATED_PATHS_MAX of them (the executable first),
 * outdated_count all of them, and ZVPC_PROCESS_NEEDS_REBOOT marks one that a close leaves alone.
 * Windows: each module of the loader's list, the executable among them, whose path (as it was
 * loaded) now holds nothing, or another file (volume serial and file index) than the one its
 * mapped view names, as an updater leaves it that renames a loaded file aside; where the system
 * names the view by its old path (Wine), an image header that differs from the file's there. A
 * process whose modules or files cannot be read is uninspected. */
#define ZVPC_OUTDATED 0x200u
/* Most outdated files that one record names (since version 1.9). */
#define ZVPC_OUTDATED_PATHS_MAX 8u

/* Which processes: those with the executable file name, those whose executable lies inside
 * the folder, or both. A null pointer leaves that test out; one of the two must be given (but
 * with ZVPC_OUTDATED, since version 1.9).
 * Folder rule: component by component, so /opt/app holds /opt/app/bin/x but not /opt/app2/x,
 * and a trailing separator makes no difference. On Linux the folder is resolved (symlinks,
 * "..") and compared case-sensitively with the executable's path from /proc/PID/exe, and since
 * version 1.9 the executable also by what it is: one reached through a bind mount of the
 * folder or from another mount namespace's view of it is the folder's, and a program whose
 * first thread has ended is judged by its others; on Windows it is made a full path by the
 * system, takes "\" and "/" alike and is compared ignoring case as the file system does. A
 * process whose path cannot be read never lies inside a folder: it is counted
 * (unreadable_paths; since version 1.9 the caller's own too, unless the folder's files vouch
 * for it, see ZVPC_USING_FOLDER). A folder that is too broad fails with ZVPC_ERROR_BROAD_FOLDER
 * unless the selector has ZVPC_ALLOW_BROAD.
 * names, name_count: more names; a process is chosen when its name is any of them or name.
 * Every call walks the process list once, whatever their number.
 * spared_pids, spared_count (since version 1.7): processes spared as the caller is, each with
 * its ancestors (each parent having started no later than its child): left out, or reported with
 * ZVPC_PROCESS_CALLER and, by a close, ZVPC_OUTCOME_SPARED, unless the selector has
 * ZVPC_INCLUDE_CALLER. For a caller that acts for a process that is not its ancestor, as a
 * Windows Installer custom action acts for the msiexec that the user started. An ID that no
 * process has is passed over; each costs one read of that process. */
typedef struct zvpc_selector {
    /* sizeof(zvpc_selector), or ZVPC_SELECTOR_SIZE_V1 or ZVPC_SELECTOR_SIZE_V1_1 */
    uint32_t size;
    uint32_t flags;
    const char* name;
    const char* folder;
    /* Since version 1.1. */
    const char* const* names; /* name_count names; may be null when name_count is 0 */
    uint32_t name_count;
    /* Since version 1.7. */
    const uint32_t* spared_pids; /* spared_count IDs; may be null when spared_count is 0 */
    uint32_t spared_count;
} zvpc_selector;

typedef struct zvpc_selector_w {
    /* sizeof(zvpc_selector_w), or ZVPC_SELECTOR_W_SIZE_V1 or ZVPC_SELECTOR_W_SIZE_V1_1 */
    uint32_t size;
    uint32_t flags;
    const zvpc_char16* name;
    const zvpc_char16* folder;
    /* Since version 1.1. */
    const zvpc_char16* const* names;
    uint32_t name_count;
    /* Since version 1.7. */
    const uint32_t* spared_pids;
    uint32_t spared_count;
} zvpc_selector_w;

/* The sizes of version 1.0's and 1.1's structs (1.1 to 1.6), which this version still takes.
 * The new fields begin with a pointer, so that 1.1's size, tail padding included, is where
 * they begin on every platform. */
#define ZVPC_SELECTOR_SIZE_V1 offsetof(zvpc_selector, names)
#define ZVPC_SELECTOR_W_SIZE_V1 offsetof(zvpc_selector_w, names)
#define ZVPC_SELECTOR_SIZE_V1_1 offsetof(zvpc_selector, spared_pids)
#define ZVPC_SELECTOR_W_SIZE_V1_1 offsetof(zvpc_selector_w, spared_pids)

/* Flags of a found process. */
#define ZVPC_PROCESS_PATH_KNOWN 0x1u /* path holds the executable's full path */
/* the calling process or one of its ancestors, or since 1.7 one of the selector's spared_pids or
 * one of theirs */
#define ZVPC_PROCESS_CALLER 0x2u
#define ZVPC_PROCESS_DESCENDANT 0x4u  /* chosen only as a descendant of a chosen process */
#define ZVPC_PROCESS_UNINSPECTED 0x8u /* its use of the folder could not be read */
/* Since version 1.4, a close with ZVPC_CLOSE_SERVICES: its service could not be stopped through
 * its manager (no right, the manager unreachable or refusing), so it was closed as a program. */
#define ZVPC_PROCESS_SERVICE_NOT_STOPPED 0x10u
/* Since version 1.5, with ZVPC_PROCESS_SERVICE_NOT_STOPPED (Linux): its unit was not stopped
 * because the stop would have ended more than was chosen: a process of the unit's control group
 * that the close did not choose, or an active unit that requires it, is bound to it, is part of
 * it, takes its stops or upholds it (also of the triggers stopped with it). A process of such a
 * unit is closed as a program only when it is not the unit's main process and no such unit depends
 * on it (its manager would stop the whole unit, and those, once the main process ends); otherwise
 * it is left alone and reported ZVPC_OUTCOME_STILL_RUNNING. Either way it is not restartable. */
#define ZVPC_PROCESS_SERVICE_SHARED 0x20u
/* Since version 1.5 (Linux): its unit is transient (systemd-run): once stopped its manager
 * forgets it, so a restart cannot start it again (ZVPC_ERROR_SERVICE_GONE). Dry runs say so too. */
#define ZVPC_PROCESS_SERVICE_TRANSIENT 0x40u
/* Since version 1.6: not a process but a file of the folder, see ZVPC_REPORT_HELD_FILES. */
#define ZVPC_PROCESS_HELD_FILE 0x80u
/* Since version 1.9, a close with ZVPC_CLOSE_SERVICES: its services were asked to stop through
 * their manager and were still stopping at the deadline (the stop outlasted it). It is reported
 * ZVPC_OUTCOME_STILL_RUNNING, or ZVPC_OUTCOME_FORCED once the close ended the unit through its
 * manager (ZVPC_CLOSE_FORCE); without force the manager goes on stopping it after the call. */
#define ZVPC_PROCESS_SERVICE_STOPPING 0x100u
/* Since version 1.9, with ZVPC_OUTDATED: PID 1, the first process of a PID namespace (a
 * container's), or a service manager itself (Linux: systemd, the system's or a user's), which
 * starts again only with what it runs: a reboot, the container's restart, the user's next login.
 * A close never asks or ends it, and reports it ZVPC_OUTCOME_NEEDS_REBOOT. */
#define ZVPC_PROCESS_NEEDS_REBOOT 0x200u

/* What a process uses inside the folder of a ZVPC_USING_FOLDER selector; with ZVPC_OUTDATED, the
 * kinds of its outdated files (executable, module). */
#define ZVPC_USES_EXECUTABLE 0x1u     /* its executable */
#define ZVPC_USES_MODULE 0x2u         /* a library or file it has loaded or mapped */
#define ZVPC_USES_FILE 0x4u           /* a file it holds open */
#define ZVPC_USES_WORKING_FOLDER 0x8u /* its working folder (on Windows: a folder held open) */
#define ZVPC_USES_ROOT 0x10u /* since 1.3, Linux: its root folder (it runs chrooted inside) */

/* One process, as a callback sees it. The strings are NUL-terminated and valid only during
 * the callback. start_time tells this process apart from a later one with the same ID: clock
 * ticks since boot on Linux, the creation time in 100 ns units since 1601 on Windows. */
typedef struct zvpc_process {
    uint32_t size; /* sizeof(zvpc_process) as the library fills it */
    uint32_t pid;
    uint32_t parent_pid;
    uint32_t flags;
    uint64_t start_time;
    const char* name; /* executable file name */
    const char* path; /* full path of the executable, "" unless ZVPC_PROCESS_PATH_KNOWN */
    /* Since version 1.1: read them only when size says the record has them. */
    uint32_t uses;           /* ZVPC_USES_... flags; 0 unless ZVPC_USING_FOLDER or ZVPC_OUTDATED */
    const char* use_path;    /* one path inside the folder that it uses, or "" */
    const char* description; /* Windows: the program's FileDescription, when it has one; "" */
    /* Since version 1.4. The services that a service manager runs in this process, or "".
     * Linux: the systemd unit whose control group holds it ("name.service"); Windows: the
     * names of the services whose process it is. Several are separated by "/", which no
     * service name holds. */
    const char* service;
    /* Since version 1.5. The user who runs it, or "" when that could not be read (on Windows
     * another user's process that the caller may not open). Linux: the name of its real user ID
     * in the password database, or that ID in decimal when the database has none; Windows:
     * "DOMAIN\user" of its token's user, or that user's SID ("S-1-5-...") when it has no name. */
    const char* user;
    /* Since version 1.8. When it started, in milliseconds since 1970-01-01 00:00 UTC, or 0 when
     * that is unknown. Linux: from the boot time, which the system gives to the second. */
    uint64_t started_unix_ms;
    /* Since version 1.9. Every path inside the folder that it was seen to use, use_path first:
     * use_path_count strings, valid as the others are (0 and null without ZVPC_USING_FOLDER);
     * with ZVPC_OUTDATED its outdated files, as they were named when it mapped them. */
    const char* const* use_paths;
    uint32_t use_path_count;
    /* Since version 1.9. For a process that a close reports ZVPC_OUTCOME_RESPAWNED: the name and
     * executable path of the process that started it (its parent, when it still ran then and
     * began before it): the program that starts it again, a watchdog or a shell loop. "" for
     * every other record, and when that process could not be read. */
    const char* parent_name;
    const char* parent_path;
    /* Since version 1.9, with ZVPC_OUTDATED: how many outdated files it runs, of which use_paths
     * names the first ZVPC_OUTDATED_PATHS_MAX; 0 without. */
    uint32_t outdated_count;
} zvpc_process;

typedef struct zvpc_process_w {
    uint32_t size; /* sizeof(zvpc_process_w) as the library fills it */
    uint32_t pid;
    uint32_t parent_pid;
    uint32_t flags;
    uint64_t start_time;
    const zvpc_char16* name;
    const zvpc_char16* path;
    /* Since version 1.1. */
    uint32_t uses;
    const zvpc_char16* use_path;
    const zvpc_char16* description;
    /* Since version 1.4. */
    const zvpc_char16* service;
    /* Since version 1.5. */
    const zvpc_char16* user;
    /* Since version 1.8. */
    uint64_t started_unix_ms;
    /* Since version 1.9. */
    const zvpc_char16* const* use_paths;
    uint32_t use_path_count;
    const zvpc_char16* parent_name;
    const zvpc_char16* parent_path;
    uint32_t outdated_count;
} zvpc_process_w;

/* What a search saw. */
typedef struct zvpc_find_summary {
    uint32_t size;   /* set by the caller: sizeof(zvpc_find_summary), or ..._SIZE_V1 */
    uint32_t found;  /* processes reported */
    uint32_t spared; /* matching processes left out: the caller or its ancestors */
    /* Processes left out of a folder test: their path could not be read for want of the right
     * (since version 1.5 not those that have none: kernel threads, zombies, Windows' Idle and
     * System processes; on Linux only other users' processes). */
    uint32_t unreadable_paths;
    /* Since version 1.1. */
    uint32_t unreadable_users; /* processes left out by ZVPC_SAME_USER: user unreadable */
    uint32_t uninspected;      /* processes whose use of the folder could not be read */
    /* Since version 1.9. Files of the folder that stand for a process the call could not see:
     * held, and used by no process it inspected (see ZVPC_USING_FOLDER); not asked, for the time
     * ran out; or, while some process could not be inspected, unable to say. Each is reported
     * with ZVPC_REPORT_HELD_FILES. A summary of an earlier size, which has no room for them,
     * counts them in uninspected, so that an earlier caller never reads a clean answer. */
    uint32_t held_files;
} zvpc_find_summary;

#define ZVPC_FIND_SUMMARY_SIZE_V1 offsetof(zvpc_find_summary, unreadable_users)
#define ZVPC_FIND_SUMMARY_SIZE_V1_1 offsetof(zvpc_find_summary, held_files)

/* Called once per process found; return 0 to go on, anything else to stop the search. */
typedef int32_t(ZVPC_CALL* zvpc_find_callback)(void* context, const zvpc_process* process);
typedef int32_t(ZVPC_CALL* zvpc_find_callback_w)(void* context, const zvpc_process_w* process);

/* Reports every running process that the selector chooses, in one walk of the process list.
 * summary may be null. The callback may call this library again.
 * The caller and its ancestors are known however deep the chain of parents goes. */
ZVPC_API zvpc_status ZVPC_CALL zvpc_find(const zvpc_selector* selector, zvpc_find_callback callback,
                                         void* context, zvpc_find_summary* summary);
ZVPC_API zvpc_status ZVPC_CALL zvpc_find_w(const zvpc_selector_w* selector,
                                           zvpc_find_callback_w callback, void* context,
                                           zvpc_find_summary* summary);

/* Since version 1.9. As zvpc_find, but the folder's own files are asked within timeout_ms (at
 * least a second once the walk is done), as zvpc_wait asks them: those not asked by then count
 * in held_files and are reported with ZVPC_REPORT_HELD_FILES, so that a caller that polls a
 * folder of many files within a deadline never waits far past it. */
ZVPC_API zvpc_status ZVPC_CALL zvpc_find_within(const zvpc_selector* selector, uint32_t timeout_ms,
                                                zvpc_find_callback callback, void* context,
                                                zvpc_find_summary* summary);
ZVPC_API zvpc_status ZVPC_CALL zvpc_find_within_w(const zvpc_selector_w* selector,
                                                  uint32_t timeout_ms,
                                                  zvpc_find_callback_w callback, void* context,
                                                  zvpc_find_summary* summary);

/* How many running processes the selector chooses. With a folder, when some processes could not
 * be inspected (with ZVPC_USING_FOLDER their uses, and since version 1.9 otherwise their
 * executable) and the folder's files do not vouch for them, or a file of the folder is held by
 * a process the call could not see, *count still receives how many were seen but the status is
 * ZVPC_ERROR_UNINSPECTED: none seen is then no promise that none uses it. */
ZVPC_API zvpc_status ZVPC_CALL zvpc_count(const zvpc_selector* selector, uint32_t* count);
ZVPC_API zvpc_status ZVPC_CALL zvpc_count_w(const zvpc_selector_w* selector, uint32_t* count);

/* Waits up to timeout_ms milliseconds until no process that the selector chooses runs.
 * *still_running receives how many ran at the last look: 0 when they had all gone. With
 * ZVPC_USING_FOLDER it also waits for the processes that could not be inspected to end, and
 * returns ZVPC_ERROR_UNINSPECTED when some were left at the last look. */
ZVPC_API zvpc_status ZVPC_CALL zvpc_wait(const zvpc_selector* selector, uint32_t timeout_ms,
                                         uint32_t* still_running);
ZVPC_API zvpc_status ZVPC_CALL zvpc_wait_w(const zvpc_selector_w* selector, uint32_t timeout_ms,
                                           uint32_t* still_running);

/* ---- Closing processes ------------------------------------------------------------------ */

/* Flags of a close. */
#define ZVPC_CLOSE_FORCE 0x1u   /* end by force what is still running at the deadline */
#define ZVPC_CLOSE_DRY_RUN 0x2u /* find and take hold, but signal nothing */
/* Since version 1.4. A chosen process that a service manager runs is not signalled: its
 * services are stopped through that manager (Windows: the Service Control Manager, which stops
 * the dependent services it names first; Linux: the systemd manager, the system's or a user's,
 * that runs its unit, with the active socket, path and timer units that would start it again),
 * and the close waits for the process itself to end. Since version 1.5 a Linux unit is stopped
 * only when every process of its control group is chosen and no active unit would stop with it
 * (else ZVPC_PROCESS_SERVICE_SHARED, which see), and only when it is active: a process left behind
 * by a unit that was already stopped is closed as a program. With ZVPC_CLOSE_FORCE one still
 * running at the deadline is ended by force like any other. When a service cannot be stopped so,
 * its process is closed as a program and reported with ZVPC_PROCESS_SERVICE_NOT_STOPPED; the close
 * then looks again a second later, and a new process of the same service that the selector
 * chooses is reported ZVPC_OUTCOME_STILL_RUNNING with that flag. Such a process is never started
 * again as a program: its record starts the service through its manager (a Linux unit that was
 * not stopped for ZVPC_PROCESS_SERVICE_SHARED is not restartable). A manager that does not answer
 * within the close's timeout is not asked again in that call. Without this flag a supervised
 * program that is closed may be started again by its manager at once. */
#define ZVPC_CLOSE_SERVICES 0x4u

/* What a close ended, kept to be started again after an update: see zvpc_restart. */
typedef struct zvpc_restart_list zvpc_restart_list;

typedef struct zvpc_close_options {
    uint32_t size; /* sizeof(zvpc_close_options), or ZVPC_CLOSE_OPTIONS_SIZE_V1 */
    uint32_t flags;
    uint32_t timeout_ms; /* one deadline for all of them, at most ZVPC_TIMEOUT_MAX */
    /* Since version 1.2. Not null: each chosen process that the close ends (closed or forced)
     * is added to this list, with what starting it again needs, read before it was asked to
     * close. Not the descendants that ZVPC_TREE adds, nor a chosen process that one added
     * started (itself or through other ended processes): a program starts its helpers again
     * itself. Since version 1.7 a copy that came back during the close is not added when its
     * program (the same executable path) already is. */
    zvpc_restart_list* restart;
    /* Since version 1.9. How long, once the last chosen process has ended, the close goes on
     * looking for copies started again (a watchdog's, a shell loop's): a walk every tenth of a
     * second, within the deadline where it fits and past it by at most this long. A copy found
     * is closed the same way, or reported ZVPC_OUTCOME_RESPAWNED. 0 takes the default,
     * ZVPC_SETTLE_DEFAULT_MS, as do options of an earlier size; ZVPC_SETTLE_NONE looks once, a
     * tenth of a second after the last one ended, as earlier versions did. At most
     * ZVPC_TIMEOUT_MAX otherwise. */
    uint32_t settle_ms;
} zvpc_close_options;

#define ZVPC_CLOSE_OPTIONS_SIZE_V1 (offsetof(zvpc_close_options, timeout_ms) + sizeof(uint32_t))
/* The size of 1.2's options (1.2 to 1.8), which have no settle time. */
#define ZVPC_CLOSE_OPTIONS_SIZE_V1_2 offsetof(zvpc_close_options, settle_ms)
#define ZVPC_SETTLE_DEFAULT_MS 1000u
#define ZVPC_SETTLE_NONE 0xFFFFFFFFu

/* What became of one process. */
#define ZVPC_OUTCOME_CLOSED 1        /* it ended after it was asked to close */
#define ZVPC_OUTCOME_FORCED 2        /* it was ended by force and has ended */
#define ZVPC_OUTCOME_STILL_RUNNING 3 /* it still ran at the deadline */
#define ZVPC_OUTCOME_GONE 4          /* it had ended before it was touched */
#define ZVPC_OUTCOME_DENIED 5        /* the system did not permit signalling it; it runs on */
#define ZVPC_OUTCOME_NO_POLITE_WAY                                                                 \
    6                              /* it has no way to be asked (a Windows program with no         \
                                      window) and still ran at the deadline */
#define ZVPC_OUTCOME_SPARED 7      /* the caller, a spared process or an ancestor, left alone */
#define ZVPC_OUTCOME_WOULD_CLOSE 8 /* dry run: it runs and would be asked to close */
#define ZVPC_OUTCOME_UNINSPECTED 9 /* its use of the folder could not be read; left alone */
/* Since version 1.4: its services were stopped through their manager and it has ended. */
#define ZVPC_OUTCOME_STOPPED 10
/* Since version 1.4, dry run with ZVPC_CLOSE_SERVICES: its services would be stopped through
 * their manager. Counted with would_close. */
#define ZVPC_OUTCOME_WOULD_STOP 11
/* Since version 1.7: it was asked to close and said no (Windows: a window answered the
 * end-of-session request with FALSE); it runs on. With ZVPC_CLOSE_FORCE it is ended at the
 * deadline and reported ZVPC_OUTCOME_FORCED instead. */
#define ZVPC_OUTCOME_REFUSED 12
/* Since version 1.7: a process that the selector chooses, which was not there when the close
 * began (started again by itself, a watchdog or a shell loop as its first copy ended), and still
 * ran at the end. With ZVPC_CLOSE_FORCE such a process is ended like the first ones. */
#define ZVPC_OUTCOME_RESPAWNED 13
/* Since version 1.9, with ZVPC_OUTDATED: a ZVPC_PROCESS_NEEDS_REBOOT process, left alone. Counted
 * in needs_reboot, not in running. */
#define ZVPC_OUTCOME_NEEDS_REBOOT 14

/* Counts of each outcome. */
typedef struct zvpc_close_summary {
    uint32_t size; /* set by the caller: sizeof(zvpc_close_summary), or ..._SIZE_V1 */
    uint32_t closed;
    uint32_t forced;
    uint32_t still_running;
    uint32_t gone;
    uint32_t denied;
    uint32_t no_polite_way;
    uint32_t spared;
    uint32_t would_close;
    /* Processes left out of a folder test: their path could not be read for want of the right
     * (since version 1.5 not those that have none: kernel threads, zombies, Windows' Idle and
     * System processes; on Linux only other users' processes). */
    uint32_t unreadable_paths;
    uint32_t running; /* chosen processes still running at the end, spared ones not
                         counted: still_running + denied + no_polite_way + would_close
                         + refused + respawned */
    /* Since version 1.1. */
    uint32_t unreadable_users; /* processes left out by ZVPC_SAME_USER: user unreadable */
    uint32_t uninspected;      /* processes whose use of the folder could not be read */
    /* Since version 1.4. */
    uint32_t stopped; /* processes whose services were stopped through their manager */
    /* Since version 1.7. */
    uint32_t refused;   /* processes that said no to the request to close */
    uint32_t respawned; /* chosen processes that began during the close and still run */
    /* Since version 1.9. Files of the folder that stand for a process the close could not see,
     * as the close's last look found them (see zvpc_find_summary). A summary of an earlier size
     * counts them in uninspected. */
    uint32_t held_files;
    /* Since version 1.9, with ZVPC_OUTDATED: processes left alone as ZVPC_OUTCOME_NEEDS_REBOOT. */
    uint32_t needs_reboot;
} zvpc_close_summary;

#define ZVPC_CLOSE_SUMMARY_SIZE_V1 offsetof(zvpc_close_summary, unreadable_users)
#define ZVPC_CLOSE_SUMMARY_SIZE_V1_1 offsetof(zvpc_close_summary, stopped)
#define ZVPC_CLOSE_SUMMARY_SIZE_V1_4 offsetof(zvpc_close_summary, refused)
#define ZVPC_CLOSE_SUMMARY_SIZE_V1_7 offsetof(zvpc_close_summary, held_files)

/* Called once per process with its outcome, after all of them are settled. */
typedef void(ZVPC_CALL* zvpc_close_callback)(void* context, const zvpc_process* process,
                                             uint32_t outcome);
typedef void(ZVPC_CALL* zvpc_close_callback_w)(void* context, const zvpc_process_w* process,
                                               uint32_t outcome);

/* Finds the processes that the selector chooses, takes hold of each so that nothing done
 * later can reach another process that has taken its ID, asks each to close, waits for all of
 * them until one deadline, then, with ZVPC_CLOSE_FORCE, ends the rest (SIGKILL;
 * TerminateProcess) and waits up to five seconds more for them to be gone.
 * Linux asks with SIGTERM. Windows asks each process through its own top-level windows, hidden
 * ones included: one with a visible window gets WM_CLOSE, and when it still runs at half the
 * time left, the end-of-session request (WM_QUERYENDSESSION with ENDSESSION_CLOSEAPP to each
 * window, then, when all agreed, WM_ENDSESSION); one with only hidden windows (a program in the
 * notification area) gets the end-of-session request at once, then WM_CLOSE. A window that
 * answers FALSE makes the process ZVPC_OUTCOME_REFUSED. No request waits past the deadline.
 * Since version 1.7, once processes it closed have ended it looks again (a tenth of a second
 * later, and after each forced round): a chosen process that was not there at the start is
 * closed the same way within the same deadline, or reported ZVPC_OUTCOME_RESPAWNED. The caller and
 * its ancestors are spared unless the selector has ZVPC_INCLUDE_CALLER. callback and summary may be
 * null. With ZVPC_TREE it holds and asks the chosen processes and their descendants at once, and at
 * the deadline, before forcing, looks again for descendants started meanwhile and ends those
 * too (with ZVPC_CLOSE_FORCE) or reports them still running.
 * When the caller cannot hold all of them at once (too few free file descriptors or handles), it
 * works through them in turns within the same deadline; one it could not handle by then is
 * reported as ZVPC_OUTCOME_STILL_RUNNING. No outcome says a process ended unless it was seen
 * to end. Since version 1.8, when a look for copies fails, the close looks once more after it has
 * let go of every hold; should that fail too, the call reports every process it handled and then
 * returns the walk's error (the summary is left as it was), never a clean answer. */
ZVPC_API zvpc_status ZVPC_CALL zvpc_close(const zvpc_selector* selector,
                                          const zvpc_close_options* options,
                                          zvpc_close_callback callback, void* context,
                                          zvpc_close_summary* summary);
ZVPC_API zvpc_status ZVPC_CALL zvpc_close_w(const zvpc_selector_w* selector,
                                            const zvpc_close_options* options,
                                            zvpc_close_callback_w callback, void* context,
                                            zvpc_close_summary* summary);

/* ---- Starting closed programs again ---------------------------------------------------- */

/* A record holds the program's executable path, its arguments, working folder, environment and
 * user. A process whose services a close stopped through their manager is recorded as those
 * services (with the Windows dependents stopped with them) and started again through the same
 * manager. Linux: arguments and environment from /proc/PID/cmdline and /proc/PID/environ, read in
 * full or not at all. Windows: the command line and working folder, read from the process
 * (a 32-bit caller cannot read a 64-bit process, nor a 64-bit caller a 32-bit one: such a
 * record is not restartable), and the user's own environment. */
/* Since version 1.8 closes and restarts on several threads may share a list: each close adds its
 * records under a lock, and each record starts once. Freeing it while another thread uses it is
 * the caller's fault, as for any handle. */
ZVPC_API zvpc_status ZVPC_CALL zvpc_restart_list_create(zvpc_restart_list** list);
/* Frees the list and its records; null does nothing. */
ZVPC_API void ZVPC_CALL zvpc_restart_list_free(zvpc_restart_list* list);

/* What became of one record. */
#define ZVPC_RESTART_RESTARTED 1       /* started again: new_pid */
#define ZVPC_RESTART_NOT_RESTARTABLE 2 /* its record could not be read in full when it closed */
#define ZVPC_RESTART_FAILED 3          /* starting it failed: reason */

typedef struct zvpc_restart_result {
    uint32_t size;      /* sizeof(zvpc_restart_result) as the library fills it */
    uint32_t pid;       /* the ID of the process that was closed */
    uint32_t new_pid;   /* the ID of the process started again, or 0 */
    uint32_t outcome;   /* ZVPC_RESTART_... */
    zvpc_status reason; /* ZVPC_OK when restarted, else why not */
    const char* name;   /* executable file name */
    const char* path;   /* the executable's full path, from which it is started */
    /* Since version 1.4: the services started again through their manager, separated by "/"
     * as in zvpc_process, or "" for a program; new_pid is then the process that runs them. */
    const char* service;
} zvpc_restart_result;

typedef struct zvpc_restart_result_w {
    uint32_t size;
    uint32_t pid;
    uint32_t new_pid;
    uint32_t outcome;
    zvpc_status reason;
    const zvpc_char16* name;
    const zvpc_char16* path;
    const zvpc_char16* service; /* since version 1.4 */
} zvpc_restart_result_w;

typedef void(ZVPC_CALL* zvpc_restart_callback)(void* context, const zvpc_restart_result* result);
typedef void(ZVPC_CALL* zvpc_restart_callback_w)(void* context,
                                                 const zvpc_restart_result_w* result);

/* Starts each record of the list again, in the order the close added them, and empties the
 * list; callback (may be null) hears each outcome and *failed (may be null) receives how many
 * were not restarted. Each program is started from its recorded path, as its recorded user
 * and never with more rights than it had, detached from the caller:
 * - Linux: in a new session, standard input, output and error on /dev/null, no other
 *   descriptor of the caller's, the recorded arguments, working folder and environment. When
 *   the caller is root and the program ran as another user, the new process takes that user's
 *   recorded groups, group ID and user ID (real, effective and saved) before it starts the
 *   program, and refuses to start it should any step fail or root be regained
 *   (ZVPC_ERROR_USER_SWITCH); a caller that is not root starts only its own user's programs.
 * - Windows: no handle of the caller's and no console of its own; when the caller runs
 *   elevated and the program did not, with the token of the user's desktop shell, so that it
 *   comes back unelevated.
 * - Services: their manager starts them (Windows: the service, then the dependents stopped with
 *   it; Linux: the socket, path and timer units stopped with it, then the unit), as they are
 *   configured to run. ZVPC_RESTART_RESTARTED only once the service runs, within ten seconds:
 *   Windows SERVICE_RUNNING with a live process, Linux an active unit whose main process is
 *   alive in the unit's control group; new_pid is that process. Otherwise ZVPC_RESTART_FAILED
 *   with ZVPC_ERROR_START_FAILED (it did not start or run), ZVPC_ERROR_SERVICE_GONE (the
 *   manager no longer knows it) or ZVPC_ERROR_SERVICE_MANAGER (the manager refused, or is not
 *   the one that stopped it: Linux, the same process).
 * A record whose program cannot be started fails on its own; the others go on. */
ZVPC_API zvpc_status ZVPC_CALL zvpc_restart(zvpc_restart_list* list, zvpc_restart_callback callback,
                                            void* context, uint32_t* failed);
ZVPC_API zvpc_status ZVPC_CALL zvpc_restart_w(zvpc_restart_list* list,
                                              zvpc_restart_callback_w callback, void* context,
                                              uint32_t* failed);

#ifdef __cplusplus
}
#endif

/* NOLINTEND */
#endif /* ZV_PROCESSCONTROL_H */
