// Find, close and start again the processes that run a program or use a folder, over
// libzvprocesscontrol.

/** Which processes: by executable file name, by folder, or both. */
export interface Selection {
  name?: string;
  names?: string[];
  folder?: string;
  /** Also the descendants of every chosen process. */
  tree?: boolean;
  /** Only the caller's user's processes. */
  sameUser?: boolean;
  /** The folder test asks what each process uses inside the folder. */
  usingFolder?: boolean;
  /** With usingFolder, also report those whose use could not be read. */
  reportUninspected?: boolean;
  /** Also the calling process and its ancestors, which are spared otherwise. */
  includeCaller?: boolean;
  /** Take a folder that is a root or holds the system's folders. */
  allowBroad?: boolean;
  /** Linux: a name matches with ASCII letters in any case, as on Windows, not exactly. */
  ignoreCase?: boolean;
  /**
   * Only processes that run an executable or library that an update replaced or removed; no
   * name or folder is needed (Linux; Windows reports every process uninspected for now).
   */
  outdated?: boolean;
}

export interface ProcessInfo {
  pid: number;
  parentPid: number;
  name: string;
  /** The executable's full path, "" when it could not be read. */
  path: string;
  /** Tells this process apart from a later one with the same ID: clock ticks since boot on
   * Linux, 100 ns units since 1601 on Windows. */
  startTime: bigint | number;
  /** When it started, or null when the library could not tell (or is older than 1.8). */
  started: Date | null;
  /** Windows: the program's FileDescription, when it has one; "" elsewhere. */
  description: string;
  /** The user who runs it, or "" when that could not be read. */
  user: string;
  uses: number;
  usePath: string;
  /** Every path inside the folder that it was seen to use, usePath first. */
  usePaths: string[];
  uninspected: boolean;
  /** The services that a service manager runs in it, separated by "/", or "". */
  service: string;
  /**
   * With services: its service could not be stopped through its manager, so it was closed as a
   * program (a still-running one may be the service come back).
   */
  serviceNotStopped: boolean;
  /** Not stopped, as that would have ended more than was chosen. */
  serviceShared: boolean;
  /** A transient unit: a restart cannot start it again. */
  serviceTransient: boolean;
  /** With services: its services were still stopping at the deadline. */
  serviceStopping: boolean;
  /** Of one that came back during a close ('respawned'): the process that started it, or "". */
  parentName: string;
  parentPath: string;
  /** With outdated: how many outdated files it runs, of which usePaths names the first 8. */
  outdatedCount: number;
  /** With outdated: PID 1, a container's first process or a service manager, left alone. */
  needsReboot: boolean;
}

export type Outcome = 'closed' | 'forced' | 'still-running' | 'gone' | 'denied' | 'spared' |
  'would-close' | 'uninspected' | 'stopped' | 'would-stop' | 'refused' | 'respawned' |
  'needs-reboot' | 'unknown';

export interface ClosedProcess extends ProcessInfo {
  outcome: Outcome;
}

export interface CloseReport {
  processes: ClosedProcess[];
  /** Chosen processes still running at the end, those that refused or respawned included. */
  running: number;
  /** Processes whose use of the folder could not be read, left alone. */
  uninspected: number;
  /** Processes whose services were stopped through their manager. */
  stopped: number;
  /** Processes that said no to the request to close. */
  refused: number;
  /** Chosen processes that began during the close and still run. */
  respawned: number;
  /**
   * Files of the folder held by a process that none could see, or not asked in time: as
   * uninspected, never a clean answer.
   */
  heldFiles: number;
  /** With outdated: processes left alone as 'needs-reboot'. */
  needsReboot: number;
}

export interface RestartResult {
  pid: number;
  newPid: number;
  name: string;
  outcome: 'restarted' | 'not-restartable' | 'restart-failed';
  /** 0, or the status that says why not. */
  reason: number;
  /** The services started again through their manager, or "". */
  service: string;
}

/**
 * What a close ended, with what starting each again needs. Free it with free(); one dropped
 * without is freed once the garbage collector takes it.
 */
export class RestartList {
  constructor();
  /** Starts each record again, once, as the user who ran it. Throws once the list is freed. */
  restart(): RestartResult[];
  /** restart, off the event loop. */
  restartAsync(): Promise<RestartResult[]>;
  /**
   * Frees the records; the list is unusable afterwards, and freeing it again does nothing. While
   * an async call uses it, it is freed once that call has ended.
   */
  free(): void;
}

/** A call that failed: code is the library's zvpc_status, message its text. */
export class ProcessControlError extends Error {
  code: number;
}

/** The longest timeout, one day in milliseconds. */
export const TIMEOUT_MAX: 86400000;

export interface WaitOptions {
  /**
   * Milliseconds, from 0 to TIMEOUT_MAX, fractions rounded up; 10000 when left out. Anything
   * else throws before the call: a TypeError when not a number or NaN, a RangeError when
   * negative, infinite or too large.
   */
  timeoutMs?: number;
}

export interface CloseOptions extends WaitOptions {
  force?: boolean;
  dryRun?: boolean;
  /** Records what the close ends; a freed list throws before the call. */
  restart?: RestartList | null;
  /** Stop what a service manager runs through that manager rather than signal it. */
  services?: boolean;
  /**
   * How long to go on looking for copies started again once the last one ended, in
   * milliseconds as timeoutMs; 0 looks once; left out, the library's second.
   */
  settleMs?: number;
}

export function find(selection: Selection): ProcessInfo[];
export function count(selection: Selection): number;
export function wait(selection: Selection, options?: WaitOptions): number;
export function close(selection: Selection, options?: CloseOptions): CloseReport;

// The same calls run on a worker thread, so that the event loop (an Electron main process's
// too) goes on meanwhile; a bad argument rejects the promise before the call.
export function findAsync(selection: Selection): Promise<ProcessInfo[]>;
export function countAsync(selection: Selection): Promise<number>;
export function waitAsync(selection: Selection, options?: WaitOptions): Promise<number>;
export function closeAsync(selection: Selection, options?: CloseOptions): Promise<CloseReport>;
