// Project files handed to the desktop shell: the launch project taken once at
// start, and the projects handed over later, announced by the event
// "open-project-files" and drained from the shell's queue on every event.

import { logFailure } from '../log';
import { invoke, listen } from '../native/bridge';
import { notify } from '../notifications/store';

const PATHS_FAILED = 'Could not open the project file passed to Quillmor.';
const PATHS_FAILED_KEY = { dedupeKey: 'native-project-paths' };

let launchProject: string | null = null;
let openedQueue: string[] = [];

async function takePendingProjectPaths(): Promise<string[]> {
  const paths = await invoke('take_pending_project_paths');
  if (!Array.isArray(paths) || !paths.every((p) => typeof p === 'string')) {
    throw new Error('take_pending_project_paths answered with something other than a list of paths.');
  }
  return paths;
}

/** At start: the first pending path is the launch project, the others wait for the drain. */
export async function takeLaunchProjects(): Promise<void> {
  try {
    const [first, ...rest] = await takePendingProjectPaths();
    launchProject = first ?? null;
    openedQueue.push(...rest);
  } catch (error) {
    logFailure('Could not read project paths supplied at launch', error);
    notify('error', PATHS_FAILED, undefined, PATHS_FAILED_KEY);
  }
}

export function launchProjectPath(): string | null {
  return launchProject;
}

/**
 * Opens every project handed over while the workspace is mounted, one at a
 * time and in order: once now and again on each "open-project-files" event.
 * Answers the function that stops it.
 */
export function startOpenedProjectDrain(open: (path: string) => Promise<void>): () => void {
  let pending = false;
  let running = false;
  let disposed = false;
  let unlisten: (() => Promise<void>) | null = null;

  const drain = async () => {
    pending = true;
    if (running) return;
    running = true;
    try {
      while (pending && !disposed) {
        pending = false;
        const paths = openedQueue;
        openedQueue = [];
        try {
          paths.push(...(await takePendingProjectPaths()));
        } catch (error) {
          logFailure('Could not read an opened project path', error);
          notify('error', PATHS_FAILED, undefined, PATHS_FAILED_KEY);
        }
        for (const path of paths) {
          if (disposed) return;
          try {
            await open(path);
          } catch (error) {
            logFailure(`Could not open project "${path}"`, error);
          }
        }
      }
    } finally {
      running = false;
    }
  };

  listen('open-project-files', () => void drain()).then(
    (stop) => {
      if (disposed) void stop();
      else {
        unlisten = stop;
        void drain();
      }
    },
    (error: unknown) => logFailure('Could not listen for opened project files', error),
  );
  return () => {
    disposed = true;
    if (unlisten) void unlisten();
  };
}

/** For tests: forget what the last start took. */
export function resetNativeProjects(): void {
  launchProject = null;
  openedQueue = [];
}
