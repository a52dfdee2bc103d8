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
}

export interface ProcessInfo {
  pid: number;
  parentPid: number;
  name: string;
  /** The executable's full path, "" when it could not be read. */
  path: string;
  startTime: bigint | number;
  uses: number;
  usePath: string;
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
}

export type Outcome = 'closed' | 'forced' | 'still-running' | 'gone' | 'denied' | 'spared' |
  'would-close' | 'uninspected' | 'stopped' | 'would-stop' | 'refused' | 'respawned' | 'unknown';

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

/** What a close ended, with what starting each again needs. */
export class RestartList {
  constructor();
  /** Starts each record again, once, as the user who ran it. */
  restart(): RestartResult[];
  /** Frees the records; the list is unusable afterwards. */
  free(): void;
}

/** A call that failed: code is the library's zvpc_status, message its text. */
export class ProcessControlError extends Error {
  code: number;
}

export function find(selection: Selection): ProcessInfo[];
export function count(selection: Selection): number;
export function wait(selection: Selection, options?: { timeoutMs?: number }): number;
export function close(selection: Selection, options?: {
  timeoutMs?: number;
  force?: boolean;
  dryRun?: boolean;
  restart?: RestartList | null;
  /** Stop what a service manager runs through that manager rather than signal it. */
  services?: boolean;
}): CloseReport;
