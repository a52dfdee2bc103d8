'use strict';
// Find, close and start again the processes that run a program or use a folder: a thin layer
// over libzvprocesscontrol's C interface through koffi, which gives every answer.

const koffi = require('koffi');
const fs = require('fs');
const path = require('path');

// The C header's values, written down once here.
const INCLUDE_CALLER = 0x1;
const TREE = 0x2;
const SAME_USER = 0x4;
const ALLOW_BROAD = 0x8;
const USING_FOLDER = 0x10;
const REPORT_UNINSPECTED = 0x20;
const IGNORE_CASE = 0x100;
const OUTDATED = 0x200;
const CLOSE_FORCE = 0x1;
const CLOSE_DRY_RUN = 0x2;
const CLOSE_SERVICES = 0x4;
const PROCESS_PATH_KNOWN = 0x1;
const PROCESS_UNINSPECTED = 0x8;
const PROCESS_SERVICE_NOT_STOPPED = 0x10;
const PROCESS_SERVICE_SHARED = 0x20;
const PROCESS_SERVICE_TRANSIENT = 0x40;
const PROCESS_SERVICE_STOPPING = 0x100;
const PROCESS_NEEDS_REBOOT = 0x200;
const SETTLE_NONE = 0xFFFFFFFF;
const ERROR_INVALID_UTF8 = 7;
const TIMEOUT_MAX = 86400000;
const DEFAULT_TIMEOUT_MS = 10000;

// The words of close-process, by outcome, and what a restart came to.
const OUTCOMES = ['', 'closed', 'forced', 'still-running', 'gone', 'denied', 'still-running',
  'spared', 'would-close', 'uninspected', 'stopped', 'would-stop', 'refused', 'respawned',
  'needs-reboot'];
const RESTART_OUTCOMES = ['', 'restarted', 'not-restartable', 'restart-failed'];

const Selector = koffi.struct('zvpc_selector', {
  size: 'uint32_t', flags: 'uint32_t', name: 'const char *', folder: 'const char *',
  names: 'const char **', name_count: 'uint32_t',
});
const PROCESS_FIELDS = {
  size: 'uint32_t', pid: 'uint32_t', parent_pid: 'uint32_t', flags: 'uint32_t',
  start_time: 'uint64_t', name: 'const char *', path: 'const char *', uses: 'uint32_t',
  use_path: 'const char *', description: 'const char *',
};
const Process = koffi.struct('zvpc_process', PROCESS_FIELDS);
const CloseOptions = koffi.struct('zvpc_close_options', {
  size: 'uint32_t', flags: 'uint32_t', timeout_ms: 'uint32_t', restart: 'void *',
  settle_ms: 'uint32_t',
});
const CloseSummary = koffi.struct('zvpc_close_summary', Object.fromEntries(
  ['size', 'closed', 'forced', 'still_running', 'gone', 'denied', 'no_polite_way', 'spared',
    'would_close', 'unreadable_paths', 'running', 'unreadable_users', 'uninspected', 'stopped',
    'refused', 'respawned', 'held_files', 'needs_reboot']
    .map((field) => [field, 'uint32_t'])));
const RestartResult = koffi.struct('zvpc_restart_result', {
  size: 'uint32_t', pid: 'uint32_t', new_pid: 'uint32_t', outcome: 'uint32_t',
  reason: 'int32_t', name: 'const char *', path: 'const char *',
});
// The fields that later versions added past those declared above are read only where the
// record's size reaches them; this layout gives only their offsets.
const ProcessLayout = koffi.struct({
  ...PROCESS_FIELDS,
  service: 'const char *', user: 'const char *', started_unix_ms: 'uint64_t',
  use_paths: 'const char **', use_path_count: 'uint32_t', parent_name: 'const char *',
  parent_path: 'const char *', outdated_count: 'uint32_t',
});
const SERVICE_FIELD = {
  process: koffi.offsetof(ProcessLayout, 'service'), result: koffi.sizeof(RestartResult),
};
const USER_FIELD = koffi.offsetof(ProcessLayout, 'user');
const STARTED_FIELD = koffi.offsetof(ProcessLayout, 'started_unix_ms');
const USE_PATHS_FIELD = koffi.offsetof(ProcessLayout, 'use_paths');
const USE_PATH_COUNT_FIELD = koffi.offsetof(ProcessLayout, 'use_path_count');
const PARENT_NAME_FIELD = koffi.offsetof(ProcessLayout, 'parent_name');
const PARENT_PATH_FIELD = koffi.offsetof(ProcessLayout, 'parent_path');
const OUTDATED_COUNT_FIELD = koffi.offsetof(ProcessLayout, 'outdated_count');

function fieldOf(pointer, size, offset, type) {
  return size >= offset + koffi.sizeof(type) ? koffi.decode(pointer, offset, type) : null;
}

function serviceOf(pointer, size, offset) {
  return fieldOf(pointer, size, offset, 'const char *') || '';
}

function usePathsOf(pointer, size) {
  const count = fieldOf(pointer, size, USE_PATH_COUNT_FIELD, 'uint32_t') || 0;
  const paths = fieldOf(pointer, size, USE_PATHS_FIELD, 'void *');
  return count > 0 && paths !== null ? koffi.decode(paths, 'const char *', count) : [];
}

// The library's functions and callbacks are __cdecl on Windows too.
const FindCallback = koffi.proto('int32_t zvpc_find_callback(void *context, zvpc_process *process)');
const CloseCallback = koffi.proto(
  'void zvpc_close_callback(void *context, zvpc_process *process, uint32_t outcome)');
const RestartCallback = koffi.proto(
  'void zvpc_restart_callback(void *context, zvpc_restart_result *result)');

const LIBRARY_FILE = process.platform === 'win32' ? 'libzvprocesscontrol.dll'
  : process.platform === 'darwin' ? 'libzvprocesscontrol.dylib' : 'libzvprocesscontrol.so.1';

// ZVPC_LIBRARY, when set, is the only one tried: a caller who names a library never gets
// another one silently. Else the one that the released package carries for this platform and
// architecture (prebuilds/linux-x64, win32-x64, win32-ia32), else one beside this file, as a
// package packed with a library copied there carries it, else the system loader's search
// (ldconfig, LD_LIBRARY_PATH; PATH on Windows).
function libraryCandidates() {
  if (process.env.ZVPC_LIBRARY) {
    return [process.env.ZVPC_LIBRARY];
  }
  const carried = [path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`),
    __dirname].map((folder) => path.join(folder, LIBRARY_FILE));
  return [...carried.filter((file) => fs.existsSync(file)), LIBRARY_FILE];
}

let functions = null;

// Loaded on first use, not when the module is required.
function lib() {
  if (functions !== null) {
    return functions;
  }
  const failures = [];
  for (const candidate of libraryCandidates()) {
    let library;
    try {
      library = koffi.load(candidate);
    } catch (error) {
      failures.push(`${candidate}: ${error.message}`);
      continue;
    }
    functions = {
      statusMessage: library.func('const char *zvpc_status_message(int32_t status)'),
      find: library.func('int32_t zvpc_find(const zvpc_selector *selector, ' +
        'zvpc_find_callback *callback, void *context, void *summary)'),
      count: library.func('int32_t zvpc_count(const zvpc_selector *selector, ' +
        '_Out_ uint32_t *count)'),
      wait: library.func('int32_t zvpc_wait(const zvpc_selector *selector, uint32_t timeout, ' +
        '_Out_ uint32_t *still_running)'),
      close: library.func('int32_t zvpc_close(const zvpc_selector *selector, ' +
        'const zvpc_close_options *options, zvpc_close_callback *callback, void *context, ' +
        '_Inout_ zvpc_close_summary *summary)'),
      listCreate: library.func('int32_t zvpc_restart_list_create(_Out_ void **list)'),
      listFree: library.func('void zvpc_restart_list_free(void *list)'),
      restart: library.func('int32_t zvpc_restart(void *list, ' +
        'zvpc_restart_callback *callback, void *context, _Out_ uint32_t *failed)'),
    };
    return functions;
  }
  throw new Error(`libzvprocesscontrol could not be loaded (set ZVPC_LIBRARY to its path, ` +
    `or place ${LIBRARY_FILE} beside ${__filename}, or install it where the system finds ` +
    `libraries): ${failures.join('; ')}`);
}

/** A call that failed: code is the library's zvpc_status, message its text. */
class ProcessControlError extends Error {
  constructor(code, message) {
    super(message === undefined ? lib().statusMessage(code) : message);
    this.name = 'ProcessControlError';
    this.code = code;
  }
}

function check(status) {
  if (status !== 0) {
    throw new ProcessControlError(status);
  }
}

function hasLoneSurrogate(value) {
  for (let i = 0; i < value.length; ++i) {
    const unit = value.charCodeAt(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const next = value.charCodeAt(i + 1);
      if (!(next >= 0xDC00 && next <= 0xDFFF)) {
        return true;
      }
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// Text the library can take: a lone surrogate has no UTF-8 form and is refused before the call.
function text(value) {
  if (value === undefined || value === null) {
    return null;
  }
  if (typeof value !== 'string' || hasLoneSurrogate(value) || value.includes('\0')) {
    throw new ProcessControlError(ERROR_INVALID_UTF8);
  }
  return value;
}

function selectorOf(selection, extraFlags = 0) {
  const names = (selection.names || []).map(text);
  const usingFolder = Boolean(selection.usingFolder);
  const inspects = usingFolder || Boolean(selection.outdated);
  const flags = (selection.tree ? TREE : 0) | (selection.sameUser ? SAME_USER : 0) |
    (usingFolder ? USING_FOLDER : 0) | (selection.includeCaller ? INCLUDE_CALLER : 0) |
    (selection.allowBroad ? ALLOW_BROAD : 0) |
    (inspects && selection.reportUninspected ? REPORT_UNINSPECTED : 0) |
    (selection.ignoreCase ? IGNORE_CASE : 0) | (selection.outdated ? OUTDATED : 0) |
    (inspects ? extraFlags : 0);
  return {
    size: koffi.sizeof(Selector), flags, name: text(selection.name),
    folder: text(selection.folder), names: names.length > 0 ? names : null,
    name_count: names.length,
  };
}

function startedOf(unixMs) {
  return unixMs ? new Date(Number(unixMs)) : null;
}

function processOf(pointer) {
  const record = koffi.decode(pointer, Process);
  return {
    pid: record.pid,
    parentPid: record.parent_pid,
    name: record.name || '',
    path: record.flags & PROCESS_PATH_KNOWN ? record.path || '' : '',
    startTime: record.start_time,
    started: startedOf(fieldOf(pointer, record.size, STARTED_FIELD, 'uint64_t')),
    description: record.description || '',
    user: fieldOf(pointer, record.size, USER_FIELD, 'const char *') || '',
    uses: record.uses,
    usePath: record.use_path || '',
    usePaths: usePathsOf(pointer, record.size),
    uninspected: Boolean(record.flags & PROCESS_UNINSPECTED),
    service: serviceOf(pointer, record.size, SERVICE_FIELD.process),
    serviceNotStopped: Boolean(record.flags & PROCESS_SERVICE_NOT_STOPPED),
    serviceShared: Boolean(record.flags & PROCESS_SERVICE_SHARED),
    serviceTransient: Boolean(record.flags & PROCESS_SERVICE_TRANSIENT),
    serviceStopping: Boolean(record.flags & PROCESS_SERVICE_STOPPING),
    parentName: fieldOf(pointer, record.size, PARENT_NAME_FIELD, 'const char *') || '',
    parentPath: fieldOf(pointer, record.size, PARENT_PATH_FIELD, 'const char *') || '',
    outdatedCount: fieldOf(pointer, record.size, OUTDATED_COUNT_FIELD, 'uint32_t') || 0,
    needsReboot: Boolean(record.flags & PROCESS_NEEDS_REBOOT),
  };
}

// Calls body with a callback registered for the length of the call; body may return a promise,
// and the callback stays registered until it settles.
function withCallback(handler, type, body) {
  const callback = koffi.register(handler, koffi.pointer(type));
  let result;
  try {
    result = body(callback);
  } catch (error) {
    koffi.unregister(callback);
    throw error;
  }
  if (result instanceof Promise) {
    return result.finally(() => koffi.unregister(callback));
  }
  koffi.unregister(callback);
  return result;
}

// Runs the C function on one of koffi's worker threads; a callback it calls there runs on the
// event loop's thread, which koffi queues it to while the worker waits.
function callAsync(fn, ...args) {
  return new Promise((resolve, reject) => {
    fn.async(...args, (error, status) => (error ? reject(error) : resolve(status)));
  });
}

// Each call has a blocking form and an async one that returns a promise; both share the work
// before and after the C call, which `invoke` makes: fn(...args) or its asynchronous form.
const invokeSync = (fn, ...args) => check(fn(...args));
const invokeAsync = async (fn, ...args) => check(await callAsync(fn, ...args));
const then = (value, next) => (value instanceof Promise ? value.then(next) : next(value));

function findWith(invoke, selection) {
  const selector = selectorOf(selection);
  const found = [];
  return then(withCallback((context, pointer) => {
    found.push(processOf(pointer));
    return 0;
  }, FindCallback, (callback) => invoke(lib().find, selector, callback, null, null)), () => found);
}

function countWith(invoke, selection) {
  const selector = selectorOf(selection);
  const result = [0];
  return then(invoke(lib().count, selector, result), () => result[0]);
}

function describe(value) {
  return typeof value === 'string' ? JSON.stringify(value) : String(value);
}

// A timeout is a finite number of milliseconds from 0 to ZVPC_TIMEOUT_MAX, fractions rounded up
// so that a positive one never becomes 0: anything else would have reached the library as 0,
// and a forced close would then end each process at once.
function milliseconds(value, option = 'timeoutMs', otherwise = DEFAULT_TIMEOUT_MS) {
  if (value === undefined) {
    return otherwise;
  }
  if (typeof value !== 'number' || Number.isNaN(value)) {
    throw new TypeError(`${option} must be a number of milliseconds, not ${describe(value)}`);
  }
  if (!(value >= 0 && value <= TIMEOUT_MAX)) {
    throw new RangeError(`${option} must be from 0 to ${TIMEOUT_MAX} milliseconds, not ${value}`);
  }
  return Math.ceil(value);
}

// 0 is one look, which the library spells ZVPC_SETTLE_NONE; left out, the library's default.
function settleOf(value) {
  const settle = milliseconds(value, 'settleMs', 0);
  return value !== undefined && settle === 0 ? SETTLE_NONE : settle;
}

function waitWith(invoke, selection, { timeoutMs } = {}) {
  const selector = selectorOf(selection);
  const timeout = milliseconds(timeoutMs);
  const still = [0];
  return then(invoke(lib().wait, selector, timeout, still), () => still[0]);
}

/** The running processes that the selector chooses. */
const find = (selection) => findWith(invokeSync, selection);
/** How many running processes the selector chooses. */
const count = (selection) => countWith(invokeSync, selection);
/** Waits up to timeoutMs until none runs; how many ran at the last look. */
const wait = (selection, options) => waitWith(invokeSync, selection, options);
/** find, off the event loop. */
const findAsync = async (selection) => findWith(invokeAsync, selection);
/** count, off the event loop. */
const countAsync = async (selection) => countWith(invokeAsync, selection);
/** wait, off the event loop. */
const waitAsync = async (selection, options) => waitWith(invokeAsync, selection, options);

let useList;

// A list dropped without free() is freed once collected, as Python's and Rust's are; a call
// that uses it keeps it reachable until that call has settled.
const unfreedLists = new FinalizationRegistry((handle) => lib().listFree(handle));

/** What a close ended, with what starting each again needs. */
class RestartList {
  #calls = 0;
  #freed = false;

  constructor() {
    const handle = [null];
    check(lib().listCreate(handle));
    this.handle = handle[0];
    unfreedLists.register(this, this.handle, this);
  }

  static {
    useList = (list, body) => list.#use(body);
  }

  // Runs body(handle) with the list kept alive until body's promise settles: a free() meanwhile
  // takes effect once the last call that uses the list has returned from the library.
  #use(body) {
    if (this.#freed) {
      throw new Error('This RestartList was freed: its records are gone, so it can be used ' +
        'neither to record a close nor to restart');
    }
    ++this.#calls;
    let result;
    try {
      result = body(this.handle);
    } catch (error) {
      this.#release();
      throw error;
    }
    if (result instanceof Promise) {
      return result.finally(() => this.#release());
    }
    this.#release();
    return result;
  }

  #release() {
    if (--this.#calls === 0 && this.#freed) {
      this.#freeNow();
    }
  }

  #freeNow() {
    if (this.handle !== null) {
      unfreedLists.unregister(this);
      lib().listFree(this.handle);
      this.handle = null;
    }
  }

  #restartWith(invoke) {
    const results = [];
    return this.#use((handle) => then(withCallback((context, pointer) => {
      const record = koffi.decode(pointer, RestartResult);
      results.push({
        pid: record.pid, newPid: record.new_pid, name: record.name || '',
        outcome: RESTART_OUTCOMES[record.outcome] || 'restart-failed', reason: record.reason,
        service: serviceOf(pointer, record.size, SERVICE_FIELD.result),
      });
    }, RestartCallback, (callback) => invoke(lib().restart, handle, callback, null, [0])),
    () => results));
  }

  /** Starts each record again, once, as the user who ran it. */
  restart() {
    return this.#restartWith(invokeSync);
  }

  /** restart, off the event loop. */
  async restartAsync() {
    return this.#restartWith(invokeAsync);
  }

  /** Frees the records; the list is unusable afterwards. Freeing it again does nothing. */
  free() {
    this.#freed = true;
    if (this.#calls === 0) {
      this.#freeNow();
    }
  }
}

function closeWith(invoke, selection, {
  timeoutMs, force = false, dryRun = false, restart = null, services = false, settleMs,
} = {}) {
  const selector = selectorOf(selection, REPORT_UNINSPECTED);
  const timeout = milliseconds(timeoutMs);
  const settle = settleOf(settleMs);
  if (restart !== null && restart !== undefined && !(restart instanceof RestartList)) {
    throw new TypeError('restart must be a RestartList or null');
  }
  const summary = { size: koffi.sizeof(CloseSummary) };
  const processes = [];
  const call = (handle) => withCallback((context, pointer, outcome) => {
    processes.push({ ...processOf(pointer), outcome: OUTCOMES[outcome] || 'unknown' });
  }, CloseCallback, (callback) => invoke(lib().close, selector, {
    size: koffi.sizeof(CloseOptions),
    flags: (force ? CLOSE_FORCE : 0) | (dryRun ? CLOSE_DRY_RUN : 0) |
      (services ? CLOSE_SERVICES : 0),
    timeout_ms: timeout,
    restart: handle,
    settle_ms: settle,
  }, callback, null, summary));
  return then(restart ? useList(restart, call) : call(null), () => ({
    processes, running: summary.running, uninspected: summary.uninspected,
    stopped: summary.stopped, refused: summary.refused, respawned: summary.respawned,
    heldFiles: summary.held_files, needsReboot: summary.needs_reboot,
  }));
}

/** Asks the chosen processes to close, waits until one deadline, with force ends the rest. */
const close = (selection, options) => closeWith(invokeSync, selection, options);
/** close, off the event loop: the promise settles once the close has. */
const closeAsync = async (selection, options) => closeWith(invokeAsync, selection, options);

module.exports = {
  find, count, wait, close, findAsync, countAsync, waitAsync, closeAsync, RestartList,
  ProcessControlError, TIMEOUT_MAX,
};
