import { afterEach, describe, expect, it, vi } from 'vitest';
import { currentNotifications, dismiss } from '../notifications/store';
import { installFakeShell } from '../testing/fakeShell';
import { launchProjectPath, resetNativeProjects, startOpenedProjectDrain, takeLaunchProjects } from './nativeProjects';
import { parseProject, readNativeProject, RecentProjectGoneError } from './projectFile';

afterEach(() => {
  for (const n of currentNotifications()) dismiss(n.id);
  resetNativeProjects();
  vi.restoreAllMocks();
});

describe('launch and opened projects', () => {
  it('opens the launch project first, then the leftovers and every project handed over', async () => {
    const pending = [['/maps/first.quillmor', '/maps/second.quillmor'], [], ['/maps/a.quillmor', '/maps/b.quillmor']];
    const shell = installFakeShell({
      take_pending_project_paths: () => pending.shift() ?? [],
      'plugin:event|listen': () => 7,
      'plugin:event|unlisten': () => null,
    });
    await takeLaunchProjects();
    expect(launchProjectPath()).toBe('/maps/first.quillmor');

    const opened: string[] = [];
    const stop = startOpenedProjectDrain(async (path) => void opened.push(path));
    await vi.waitFor(() => expect(opened).toEqual(['/maps/second.quillmor']));

    const [, listenArgs] = shell.internals.invoke.mock.calls.find(([cmd]) => cmd === 'plugin:event|listen')!;
    expect(listenArgs).toMatchObject({ event: 'open-project-files' });
    shell.call((listenArgs as { handler: number }).handler, { event: 'open-project-files', id: 7, payload: null });
    await vi.waitFor(() => expect(opened).toHaveLength(3));
    expect(opened).toEqual(['/maps/second.quillmor', '/maps/a.quillmor', '/maps/b.quillmor']);
    stop();
  });

  it('an event during a drain makes it loop once more and opens each path once', async () => {
    const pending = [['/p/1.quillmor'], ['/p/2.quillmor']];
    const shell = installFakeShell({
      take_pending_project_paths: () => pending.shift() ?? [],
      'plugin:event|listen': () => 1,
    });
    const opened: string[] = [];
    let release: () => void = () => {};
    startOpenedProjectDrain(
      (path) =>
        new Promise<void>((resolve) => {
          opened.push(path);
          release = resolve;
        }),
    );
    await vi.waitFor(() => expect(opened).toEqual(['/p/1.quillmor']));
    const [, listenArgs] = shell.internals.invoke.mock.calls.find(([cmd]) => cmd === 'plugin:event|listen')!;
    shell.call((listenArgs as { handler: number }).handler, { event: 'open-project-files', id: 1, payload: null });
    shell.call((listenArgs as { handler: number }).handler, { event: 'open-project-files', id: 1, payload: null });
    release();
    await vi.waitFor(() => expect(opened).toEqual(['/p/1.quillmor', '/p/2.quillmor']));
    release();
    await new Promise((r) => setTimeout(r, 10));
    expect(opened).toEqual(['/p/1.quillmor', '/p/2.quillmor']);
  });

  it('a failing open is logged and the next path follows', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    installFakeShell({
      take_pending_project_paths: () => ['/p/bad.quillmor', '/p/good.quillmor'],
      'plugin:event|listen': () => 1,
    });
    const opened: string[] = [];
    startOpenedProjectDrain(async (path) => {
      if (path.includes('bad')) throw new Error('broken');
      opened.push(path);
    });
    await vi.waitFor(() => expect(opened).toEqual(['/p/good.quillmor']));
    expect(warn).toHaveBeenCalledWith('[Quillmor] Could not open project "/p/bad.quillmor":', 'broken');
  });
});

describe('project files', () => {
  it('keeps named FeatureCollections and names a project after its file', () => {
    const project = parseProject(
      JSON.stringify({ layers: [{ name: 'Roads', data: { type: 'FeatureCollection', features: [] } }, { name: 'x' }] }),
      '/maps/Harbour.QUILLMOR.json',
    );
    expect(project).toEqual({ name: 'Harbour', layers: [{ name: 'Roads', data: { type: 'FeatureCollection', features: [] } }] });
  });
});

describe('reading a project file', () => {
  it.each([
    ['Could not read project file: No such file or directory (os error 2)', true],
    ['Could not read project file: ENOENT', true],
    ['The system cannot find the file specified.', true],
    ['File not found', true],
    ['Could not read project file: Permission denied (os error 13)', false],
    ['Could not read project file: stream did not contain valid UTF-8', false],
  ])('"%s" counts as a missing file: %s', async (text, missing) => {
    installFakeShell({
      read_project_file: () => {
        throw text;
      },
    });
    const read = readNativeProject('/maps/gone.quillmor');
    if (missing) {
      await expect(read).rejects.toBeInstanceOf(RecentProjectGoneError);
      await expect(read).rejects.toThrow('Project file no longer exists: /maps/gone.quillmor');
    } else {
      await expect(read).rejects.toBe(text);
    }
  });

  it.each([
    ['a raw body', (text: string) => new TextEncoder().encode(text).buffer],
    ['a string', (text: string) => text],
  ])('takes the text as %s', async (_form, answer) => {
    const text = JSON.stringify({ name: 'Haven ✓', layers: [] });
    installFakeShell({ read_project_file: () => answer(text) });
    expect(await readNativeProject('/maps/Haven.quillmor')).toEqual({ name: 'Haven ✓', layers: [] });
  });
});
