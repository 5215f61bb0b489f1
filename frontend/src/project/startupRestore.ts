// Restoring the start-up project: the read races a 10,000 ms timer. When the
// timer wins, the default workspace shows meanwhile; the project still loads
// when it arrives, unless the user opened another project or changed the
// workspace in the meantime.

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
  warn(message: string, dedupeKey: string): void;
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
        hooks.warn(STARTUP_UNAVAILABLE, 'startup-project');
        hooks.showDefault();
      }
    } finally {
      clearTimeout(timer);
    }
  })();
  return { settled, abort: () => controller.abort() };
}
