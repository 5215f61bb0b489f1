// Restoring the start-up project: the read races a 10,000 ms timer. When the
// timer wins, the default workspace shows meanwhile; the project still loads
// when it arrives, unless the user opened another project or changed the
// workspace in the meantime.

import { readLocal, writeLocal } from '../credentials/localStore';
import { RecentProjectGoneError, type Project } from './projectFile';

export const STARTUP_RESTORE_WAIT_MS = 10_000;

export interface RestoreHooks {
  read(path: string, signal: AbortSignal): Promise<Project>;
  /** Counts the projects the workspace has shown; another count means another project. */
  generation(): number;
  hasUnsavedChanges(): boolean;
  load(project: Project, path: string): void;
  /** Shows the default workspace (a new generation). */
  showDefault(): void;
  /** The project file is gone: forget it. */
  forget(path: string): void;
  /** `problem`: why the project could not be read. */
  warn(message: string, dedupeKey: string, problem: unknown): void;
}

export const STARTUP_UNAVAILABLE = 'The startup project is unavailable. Quillmor opened the default workspace instead.';

/** Starts the restore; `settled` resolves once it has ended either way, `abort` stops the read. */
export function restoreStartupProject(path: string, hooks: RestoreHooks): { settled: Promise<void>; abort(): void } {
  const controller = new AbortController();
  let noted = hooks.generation();
  const current = () => hooks.generation() === noted && !hooks.hasUnsavedChanges();
  const timer = setTimeout(() => {
    console.info('[Quillmor] Startup project restore is still pending; showing the default workspace meanwhile');
    hooks.showDefault();
    noted = hooks.generation();
  }, STARTUP_RESTORE_WAIT_MS);

  const settled = (async () => {
    try {
      const project = await hooks.read(path, controller.signal);
      if (current()) hooks.load(project, path);
    } catch (error) {
      if (controller.signal.aborted) return;
      if (error instanceof RecentProjectGoneError) hooks.forget(path);
      console.warn('Could not restore the startup project.', error);
      if (current()) {
        hooks.warn(STARTUP_UNAVAILABLE, 'startup-project', error);
        hooks.showDefault();
      }
    } finally {
      clearTimeout(timer);
    }
  })();
  return { settled, abort: () => controller.abort() };
}

// A start-up restore that ends with the page's process (a project that
// crashes the engine) would lock the person out: the shell reloads the
// interface, which restores the same project again. A mark in local storage
// counts such ends across reloads; after two in a row the default workspace
// opens instead. The mark covers the read and the first moments of the
// restored workspace, when its layers are first drawn.
export const RESTORE_MARK_KEY = 'quillmor.startupRestoreMark';
export const RESTORE_MARK_KEPT_MS = 10_000;
const MAX_ENDED_RESTORES = 2;

export const startupRestoreSkipped = (name: string) =>
  `The Quillmor interface stopped twice in a row while opening the start-up project “${name}”. Quillmor opened the default workspace instead.`;

interface RestoreMark {
  path: string;
  ended: number;
}

function readMark(): RestoreMark | null {
  try {
    const value = JSON.parse(readLocal(RESTORE_MARK_KEY) ?? 'null') as Partial<RestoreMark> | null;
    return value && typeof value.path === 'string' && typeof value.ended === 'number' ? (value as RestoreMark) : null;
  } catch {
    return null;
  }
}

function writeMark(mark: RestoreMark | null): void {
  try {
    writeLocal(RESTORE_MARK_KEY, mark && JSON.stringify(mark));
  } catch (error) {
    console.warn('[Quillmor] Could not keep the start-up restore mark:', error);
  }
}

export interface RestoreGuard {
  /** The restore is not to run: it ended the page twice in a row. */
  skip: boolean;
  /** The restore has settled: the mark goes once the workspace has been up a while. */
  settled(): void;
  cancel(): void;
}

/** `recovered`: the shell reloaded this page after its process ended. */
export function guardStartupRestore(path: string, recovered: boolean): RestoreGuard {
  const previous = readMark();
  const ended = recovered && previous?.path === path ? previous.ended + 1 : 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const cancel = () => clearTimeout(timer);
  if (ended >= MAX_ENDED_RESTORES) {
    writeMark(null);
    return { skip: true, settled() {}, cancel };
  }
  writeMark({ path, ended });
  return {
    skip: false,
    settled() {
      clearTimeout(timer);
      timer = setTimeout(() => writeMark(null), RESTORE_MARK_KEPT_MS);
    },
    cancel,
  };
}

/** Said after the shell reloaded the page when the project that was open could not be opened again. */
export const projectNotReopened = (name: string) =>
  `“${name}”, the project open when the interface stopped, was not reopened: its file was moved, deleted or replaced, or could not be read.`;

// The project open in the workspace, by its saved file: a page the shell
// reloads after its process ended opens it again from there (what was not
// saved is lost, as the page says).
export const OPEN_PROJECT_KEY = 'quillmor.openProject';

/** Notes the saved file of the project now open; null when the workspace holds none. */
export function noteOpenProject(path: string | null): void {
  try {
    writeLocal(OPEN_PROJECT_KEY, path);
  } catch (error) {
    console.warn('[Quillmor] Could not note the open project:', error);
  }
}

/** The saved file of the project that was open when the page ended; null when none was. */
export function openProjectBeforeRecovery(): string | null {
  return readLocal(OPEN_PROJECT_KEY) || null;
}
