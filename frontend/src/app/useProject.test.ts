import { h, render } from 'preact';
import { useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createLayer, NO_FEATURES, updateLayer, type UserLayer } from '../layers/model';
import { currentNotifications, dismiss } from '../notifications/store';
import { OPEN_PROJECT_KEY } from '../project/startupRestore';
import { RECOVERED_GLOBAL, resetRecoveryForTests } from '../startup/recovery';
import { installFakeShell } from '../testing/fakeShell';
import { CLOSE_REQUESTED_EVENT, useProject, type LayerListChange } from './useProject';

type Project = ReturnType<typeof useProject>;

let root: HTMLElement;
let project: Project;
let setLayers: (change: UserLayer[] | LayerListChange) => void;

function Workspace({ initial }: { initial: UserLayer[] }) {
  const [layers, set] = useState(initial);
  setLayers = set;
  project = useProject(layers, set, null);
  return null;
}

async function show(initial: UserLayer[] = []) {
  await act(async () => {
    render(h(Workspace, { initial }), root);
  });
}

/** The shell, answering the listening every workspace does. */
const shellWith = (answers: Parameters<typeof installFakeShell>[0] = {}) =>
  installFakeShell({ 'plugin:event|listen': () => 1, 'plugin:event|unlisten': () => null, ...answers });

const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));

beforeEach(() => {
  localStorage.clear();
  root = document.createElement('div');
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
  for (const n of currentNotifications()) dismiss(n.id);
  vi.unstubAllGlobals();
  resetRecoveryForTests();
});

describe('the unsaved-changes prompt', () => {
  it('goes once a save that was under way when the window was closed has ended, and the window closes', async () => {
    let written: () => void = () => undefined;
    let closeHandler = 0;
    const destroyed = vi.fn(() => null);
    const shell = shellWith({
      'plugin:event|listen': (args) => {
        const { event, handler } = args as { event: string; handler: number };
        if (event === CLOSE_REQUESTED_EVENT) closeHandler = handler;
        return 1;
      },
      'plugin:dialog|save': () => '/maps/Harbour.quillmor',
      'plugin:fs|write_text_file': () => new Promise<null>((done) => (written = () => done(null))),
      'plugin:window|destroy': destroyed,
    });
    await show();
    await act(async () => setLayers([createLayer('quays', NO_FEATURES)]));
    expect(project.unsaved).toBe(true);

    // Saved, then closed at once: the close request arrives while the file is being written.
    let saved: Promise<boolean> = Promise.resolve(false);
    await act(async () => {
      saved = project.save();
    });
    await settle();
    await act(async () => shell.call(closeHandler, { event: CLOSE_REQUESTED_EVENT, id: 1, payload: null }));
    expect(project.prompt).toBe('close');

    await act(async () => {
      written();
      await saved;
    });
    await settle();
    expect(project.unsaved).toBe(false);
    expect(project.prompt).toBeNull();
    expect(destroyed).toHaveBeenCalledTimes(1);
  });
});

describe('the notice of GeoTIFF files to choose again', () => {
  const notices = () => currentNotifications().map((n) => n.message);

  it('says how many files still wait, and goes once none does', async () => {
    shellWith();
    const waiting = (name: string) => ({ ...createLayer(name, NO_FEATURES, { sourcePath: `/data/${name}.tif` }), chooseSourceAgain: true });
    const [green, red] = [waiting('green'), waiting('red')];
    await show([green, red]);
    expect(notices()).toEqual(['2 GeoTIFF files must be chosen again']);

    await act(async () => setLayers((list) => updateLayer(list, green.id, { chooseSourceAgain: undefined })));
    expect(notices()).toEqual(['1 GeoTIFF file must be chosen again']);

    await act(async () => setLayers((list) => updateLayer(list, red.id, { chooseSourceAgain: undefined })));
    expect(notices()).toEqual([]);
  });

  it('does not come back for the same files once the person closed it', async () => {
    shellWith();
    const waiting = (name: string) => ({ ...createLayer(name, NO_FEATURES, { sourcePath: `/data/${name}.tif` }), chooseSourceAgain: true });
    const [green, red] = [waiting('green'), waiting('red')];
    await show([green, red]);
    for (const n of currentNotifications()) dismiss(n.id);
    await act(async () => setLayers((list) => updateLayer(list, green.id, { chooseSourceAgain: undefined })));
    expect(notices()).toEqual([]);
  });
});

describe('a page the shell reloaded after its process ended', () => {
  it('opens the project that was open, from its saved file', async () => {
    const read = vi.fn(() => JSON.stringify({ name: 'Open harbour', layers: [{ name: 'Quays', data: NO_FEATURES }] }));
    shellWith({ read_project_file: read });
    localStorage.setItem(OPEN_PROJECT_KEY, '/maps/Open.quillmor');
    vi.stubGlobal(RECOVERED_GLOBAL, 'ended');
    await show();
    await vi.waitFor(() => expect(project.name).toBe('Open harbour'));
    expect(read).toHaveBeenCalledWith({ path: '/maps/Open.quillmor' });
    expect(project.path).toBe('/maps/Open.quillmor');
  });

  it('opens nothing on a fresh start without a start-up project', async () => {
    const read = vi.fn(() => '{}');
    shellWith({ read_project_file: read });
    localStorage.setItem(OPEN_PROJECT_KEY, '/maps/Open.quillmor');
    await show();
    await settle();
    expect(read).not.toHaveBeenCalled();
    expect(project.name).toBeNull();
  });
});
