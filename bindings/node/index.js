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
const CLOSE_FORCE = 0x1;
const CLOSE_DRY_RUN = 0x2;
const CLOSE_SERVICES = 0x4;
const PROCESS_PATH_KNOWN = 0x1;
const PROCESS_UNINSPECTED = 0x8;
const PROCESS_SERVICE_NOT_STOPPED = 0x10;
const PROCESS_SERVICE_SHARED = 0x20;
const PROCESS_SERVICE_TRANSIENT = 0x40;
const ERROR_INVALID_UTF8 = 7;

// The words of close-process, by outcome, and what a restart came to.
const OUTCOMES = ['', 'closed', 'forced', 'still-running', 'gone', 'denied', 'still-running',
  'spared', 'would-close', 'uninspected', 'stopped', 'would-stop', 'refused', 'respawned'];
const RESTART_OUTCOMES = ['', 'restarted', 'not-restartable', 'restart-failed'];

const Selector = koffi.struct('zvpc_selector', {
  size: 'uint32_t', flags: 'uint32_t', name: 'const char *', folder: 'const char *',
  names: 'const char **', name_count: 'uint32_t',
});
const Process = koffi.struct('zvpc_process', {
  size: 'uint32_t', pid: 'uint32_t', parent_pid: 'uint32_t', flags: 'uint32_t',
  start_time: 'uint64_t', name: 'const char *', path: 'const char *', uses: 'uint32_t',
  use_path: 'const char *', description: 'const char *',
});
const CloseOptions = koffi.struct('zvpc_close_options', {
  size: 'uint32_t', flags: 'uint32_t', timeout_ms: 'uint32_t', restart: 'void *',
});
const CloseSummary = koffi.struct('zvpc_close_summary', Object.fromEntries(
  ['size', 'closed', 'forced', 'still_running', 'gone', 'denied', 'no_polite_way', 'spared',
    'would_close', 'unreadable_paths', 'running', 'unreadable_users', 'uninspected', 'stopped',
    'refused', 'respawned']
    .map((field) => [field, 'uint32_t'])));
const RestartResult = koffi.struct('zvpc_restart_result', {
  size: 'uint32_t', pid: 'uint32_t', new_pid: 'uint32_t', outcome: 'uint32_t',
  reason: 'int32_t', name: 'const char *', path: 'const char *',
});
// The library's functions and callbacks are __cdecl on Windows too.
// service, which version 1.4 added just past the fields declared above (each record ends in a
// pointer, so no padding lies between), is read only where the record's size reaches it.
const SERVICE_FIELD = { process: koffi.sizeof(Process), result: koffi.sizeof(RestartResult) };

function serviceOf(pointer, size, offset) {
  return size >= offset + koffi.sizeof('void *')
    ? koffi.decode(pointer, offset, 'const char *') || '' : '';
}

const FindCallback = koffi.proto('int32_t zvpc_find_callback(void *context, zvpc_process *process)');
const CloseCallback = koffi.proto(
  'void zvpc_close_callback(void *context, zvpc_process *process, uint32_t outcome)');
const RestartCallback = koffi.proto(
  'void zvpc_restart_callback(void *context, zvpc_restart_result *result)');

function libraryCandidates() {
  const candidates = [];
  if (process.env.ZVPC_LIBRARY) {
    candidates.push(process.env.ZVPC_LIBRARY);
  }
  const system = process.platform === 'win32' ? 'libzvprocesscontrol.dll'
    : process.platform === 'darwin' ? 'libzvprocesscontrol.dylib' : 'libzvprocesscontrol.so.1';
  const beside = path.join(__dirname, system);
  if (fs.existsSync(beside)) {
    candidates.push(beside);
  }
  candidates.push(system);
  return candidates;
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
  throw new Error(`libzvprocesscontrol could not be loaded: ${failures.join('; ')}`);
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
  const flags = (selection.tree ? TREE : 0) | (selection.sameUser ? SAME_USER : 0) |
    (usingFolder ? USING_FOLDER : 0) | (selection.includeCaller ? INCLUDE_CALLER : 0) |
    (selection.allowBroad ? ALLOW_BROAD : 0) |
    (usingFolder && selection.reportUninspected ? REPORT_UNINSPECTED : 0) |
    (usingFolder ? extraFlags : 0);
  return {
    size: koffi.sizeof(Selector), flags, name: text(selection.name),
    folder: text(selection.folder), names: names.length > 0 ? names : null,
    name_count: names.length,
  };
}

function processOf(pointer) {
  const record = koffi.decode(pointer, Process);
  return {
    pid: record.pid,
    parentPid: record.parent_pid,
    name: record.name || '',
    path: record.flags & PROCESS_PATH_KNOWN ? record.path || '' : '',
    startTime: record.start_time,
    uses: record.uses,
    usePath: record.use_path || '',
    uninspected: Boolean(record.flags & PROCESS_UNINSPECTED),
    service: serviceOf(pointer, record.size, SERVICE_FIELD.process),
    serviceNotStopped: Boolean(record.flags & PROCESS_SERVICE_NOT_STOPPED),
    serviceShared: Boolean(record.flags & PROCESS_SERVICE_SHARED),
    serviceTransient: Boolean(record.flags & PROCESS_SERVICE_TRANSIENT),
  };
}

// Calls body with a callback registered for the length of the call.
function withCallback(handler, type, body) {
  const callback = koffi.register(handler, koffi.pointer(type));
  try {
    return body(callback);
  } finally {
    koffi.unregister(callback);
  }
}

/** The running processes that the selector chooses. */
function find(selection) {
  const selector = selectorOf(selection);
  const found = [];
  withCallback((context, pointer) => {
    found.push(processOf(pointer));
    return 0;
  }, FindCallback, (callback) => check(lib().find(selector, callback, null, null)));
  return found;
}

/** How many running processes the selector chooses. */
function count(selection) {
  const selector = selectorOf(selection);
  const result = [0];
  check(lib().count(selector, result));
  return result[0];
}

function milliseconds(value, fallback) {
  return value === undefined ? fallback : Math.max(0, Math.min(Math.round(value), 0xFFFFFFFF));
}

/** Waits up to timeoutMs until none runs; how many ran at the last look. */
function wait(selection, { timeoutMs } = {}) {
  const selector = selectorOf(selection);
  const still = [0];
  check(lib().wait(selector, milliseconds(timeoutMs, 10000), still));
  return still[0];
}

/** What a close ended, with what starting each again needs. */
class RestartList {
  constructor() {
    const handle = [null];
    check(lib().listCreate(handle));
    this.handle = handle[0];
  }

  /** Starts each record again, once, as the user who ran it. */
  restart() {
    const results = [];
    withCallback((context, pointer) => {
      const record = koffi.decode(pointer, RestartResult);
      results.push({
        pid: record.pid, newPid: record.new_pid, name: record.name || '',
        outcome: RESTART_OUTCOMES[record.outcome] || 'restart-failed', reason: record.reason,
        service: serviceOf(pointer, record.size, SERVICE_FIELD.result),
      });
    }, RestartCallback, (callback) => check(lib().restart(this.handle, callback, null, [0])));
    return results;
  }

  /** Frees the records; the list is unusable afterwards. */
  free() {
    if (this.handle !== null) {
      lib().listFree(this.handle);
      this.handle = null;
    }
  }
}

/** Asks the chosen processes to close, waits until one deadline, with force ends the rest. */
function close(selection, {
  timeoutMs, force = false, dryRun = false, restart = null, services = false,
} = {}) {
  const selector = selectorOf(selection, REPORT_UNINSPECTED);
  const options = {
    size: koffi.sizeof(CloseOptions),
    flags: (force ? CLOSE_FORCE : 0) | (dryRun ? CLOSE_DRY_RUN : 0) |
      (services ? CLOSE_SERVICES : 0),
    timeout_ms: milliseconds(timeoutMs, 10000),
    restart: restart === null ? null : restart.handle,
  };
  const summary = { size: koffi.sizeof(CloseSummary) };
  const processes = [];
  withCallback((context, pointer, outcome) => {
    processes.push({ ...processOf(pointer), outcome: OUTCOMES[outcome] || 'unknown' });
  }, CloseCallback, (callback) => check(lib().close(selector, options, callback, null, summary)));
  return {
    processes, running: summary.running, uninspected: summary.uninspected,
    stopped: summary.stopped, refused: summary.refused, respawned: summary.respawned,
  };
}

module.exports = { find, count, wait, close, RestartList, ProcessControlError };
