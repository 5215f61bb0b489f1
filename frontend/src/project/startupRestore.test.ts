import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RecentProjectGoneError, type Project } from './projectFile';
import {
  guardStartupRestore,
  restoreStartupProject,
  RESTORE_MARK_KEPT_MS,
  RESTORE_MARK_KEY,
  STARTUP_RESTORE_WAIT_MS,
  STARTUP_UNAVAILABLE,
  type RestoreHooks,
} from './startupRestore';

const project: Project = { name: 'Harbour', layers: [] };

/** A workspace whose read settles when the test says, with a log of what the restore did. */
function workspace() {
  let settle: { resolve(p: Project): void; reject(e: unknown): void } = { resolve() {}, reject() {} };
  const state = { generation: 0, unsaved: false, log: [] as string[] };
  const hooks: RestoreHooks = {
    read: () => new Promise<Project>((resolve, reject) => (settle = { resolve, reject })),
    generation: () => state.generation,
    hasUnsavedChanges: () => state.unsaved,
    load: (p, path) => state.log.push(`load ${p.name} ${path}`),
    showDefault: () => {
      state.generation += 1;
      state.log.push('default');
    },
    forget: (path) => state.log.push(`forget ${path}`),
    warn: (message, key) => state.log.push(`warn ${key} ${message}`),
  };
  return { state, hooks, settle: () => settle };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

type Step = 'timer' | 'read' | 'fail' | 'gone' | 'user opens' | 'user edits';

describe('start-up restore timeline', () => {
  it.each<[string, Step[], string[]]>([
    ['read first', ['read'], ['load Harbour /p/h.quillmor']],
    ['timer first, then the read', ['timer', 'read'], ['default', 'load Harbour /p/h.quillmor']],
    ['failure', ['fail'], [`warn startup-project ${STARTUP_UNAVAILABLE}`, 'default']],
    [
      'gone file',
      ['gone'],
      ['forget /p/h.quillmor', `warn startup-project ${STARTUP_UNAVAILABLE}`, 'default'],
    ],
    ['timer first, then a failure', ['timer', 'fail'], ['default', `warn startup-project ${STARTUP_UNAVAILABLE}`, 'default']],
    ['the user opened another project meanwhile', ['user opens', 'read'], []],
    ['the user changed the workspace meanwhile', ['timer', 'user edits', 'read'], ['default']],
    ['a gone file with the user busy is still forgotten', ['user edits', 'gone'], ['forget /p/h.quillmor']],
  ])('%s', async (_, steps, expected) => {
    const { state, hooks, settle } = workspace();
    const restore = restoreStartupProject('/p/h.quillmor', hooks);
    for (const step of steps) {
      if (step === 'timer') vi.advanceTimersByTime(STARTUP_RESTORE_WAIT_MS);
      else if (step === 'read') settle().resolve(project);
      else if (step === 'fail') settle().reject(new Error('Permission denied (os error 13)'));
      else if (step === 'gone') settle().reject(new RecentProjectGoneError('Project file no longer exists: /p/h.quillmor'));
      else if (step === 'user opens') state.generation += 1;
      else state.unsaved = true;
    }
    await restore.settled;
    expect(state.log).toEqual(expected);
  });

  it('waits the whole 10,000 ms before showing the default workspace, and stops its timer once settled', async () => {
    const { state, hooks, settle } = workspace();
    const restore = restoreStartupProject('/p/h.quillmor', hooks);
    vi.advanceTimersByTime(STARTUP_RESTORE_WAIT_MS - 1);
    expect(state.log).toEqual([]);
    settle().resolve(project);
    await restore.settled;
    vi.advanceTimersByTime(STARTUP_RESTORE_WAIT_MS);
    expect(state.log).toEqual(['load Harbour /p/h.quillmor']);
  });

  it('an abort (the workspace went away) stops the read and reports nothing', async () => {
    const { state, hooks } = workspace();
    let signal: AbortSignal | undefined;
    hooks.read = (_path, s) =>
      new Promise((_resolve, reject) => {
        signal = s;
        s.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      });
    const restore = restoreStartupProject('/p/h.quillmor', hooks);
    restore.abort();
    await restore.settled;
    expect(signal?.aborted).toBe(true);
    expect(state.log).toEqual([]);
  });
});

describe('start-up restores that end the page', () => {
  afterEach(() => localStorage.clear());

  // Each step is one page load: [path restored, loaded by the shell after a crash, the restore settled].
  it.each<[string, [string, boolean, boolean][], boolean[]]>([
    ['two crashes in a row skip the third try', [['/a', false, false], ['/a', true, false], ['/a', true, false]], [false, false, true]],
    ['a normal start counts afresh', [['/a', false, false], ['/a', true, false], ['/a', false, false], ['/a', true, false]], [false, false, false, false]],
    ['another project counts afresh', [['/a', false, false], ['/a', true, false], ['/b', true, false]], [false, false, false]],
    ['a crash after the settled restore does not count', [['/a', false, true], ['/a', true, true], ['/a', true, false]], [false, false, false]],
    ['after a skip the next crash counts afresh', [['/a', false, false], ['/a', true, false], ['/a', true, false], ['/a', true, false]], [false, false, true, false]],
  ])('%s', (_name, loads, skipped) => {
    const got = loads.map(([path, recovered, settles]) => {
      const guard = guardStartupRestore(path, recovered);
      if (settles) {
        guard.settled();
        vi.advanceTimersByTime(RESTORE_MARK_KEPT_MS);
      }
      return guard.skip;
    });
    expect(got).toEqual(skipped);
  });

  it('keeps the mark while the restored workspace is new, then drops it', () => {
    const guard = guardStartupRestore('/a', false);
    expect(localStorage.getItem(RESTORE_MARK_KEY)).not.toBeNull();
    guard.settled();
    vi.advanceTimersByTime(RESTORE_MARK_KEPT_MS - 1);
    expect(localStorage.getItem(RESTORE_MARK_KEY)).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(localStorage.getItem(RESTORE_MARK_KEY)).toBeNull();
  });
});
