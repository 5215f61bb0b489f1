import { h, render } from 'preact';
import { useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createLayer, NO_FEATURES, updateLayer, type UserLayer } from '../layers/model';
import { currentNotifications, dismiss } from '../notifications/store';
import { OPEN_PROJECT_KEY } from '../project/startupRestore';
import { RECOVERED_GLOBAL, resetRecoveryForTests } from '../startup/recovery';
import { installFakeShell } from '../testing/fakeShell';
import { featuresDigest, withFileAsItIsNow } from '../localData/sourceCompanions';
import { projectNotReopened } from '../project/startupRestore';
import { notSaved } from '../project/projectFile';
import { CLOSE_REQUESTED_EVENT, closesOnceSaved, opensOnceSaved, useProject, type LayerListChange } from './useProject';

const { loadVectorFromPath } = vi.hoisted(() => ({ loadVectorFromPath: vi.fn() }));
vi.mock('../localData/vectorFile', async (original) => ({ ...(await original<object>()), loadVectorFromPath }));

type Project = ReturnType<typeof useProject>;

let root: HTMLElement;
let project: Project;
let setLayers: (change: UserLayer[] | LayerListChange) => void;
let shownLayers: UserLayer[] = [];

function Workspace({ initial }: { initial: UserLayer[] }) {
  const [layers, set] = useState(initial);
  setLayers = set;
  shownLayers = layers;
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

/** The shell, keeping the page's listener of the window's close request; `close` asks to close as the window's button does. */
function shellWithClose(answers: Parameters<typeof installFakeShell>[0]) {
  let closeHandler = 0;
  const destroyed = vi.fn(() => null);
  const shell = shellWith({
    'plugin:event|listen': (args) => {
      const { event, handler } = args as { event: string; handler: number };
      if (event === CLOSE_REQUESTED_EVENT) closeHandler = handler;
      return 1;
    },
    'plugin:window|destroy': destroyed,
    ...answers,
  });
  const close = () => act(async () => shell.call(closeHandler, { event: CLOSE_REQUESTED_EVENT, id: 1, payload: null }));
  return { close, destroyed };
}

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
    const { close, destroyed } = shellWithClose({
      'plugin:dialog|save': () => '/maps/Harbour.quillmor',
      'plugin:fs|write_text_file': () => new Promise<null>((done) => (written = () => done(null))),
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
    await close();
    // Nothing is asked while the save runs: the window waits for it, and says so.
    expect(project.prompt).toBeNull();
    expect(currentNotifications().map((n) => n.message)).toContain(closesOnceSaved(null));
    expect(destroyed).not.toHaveBeenCalled();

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

describe('a save', () => {
  it('that fails names the file and what to do', async () => {
    shellWith({
      'plugin:fs|write_text_file': () => Promise.reject('Operation not permitted (os error 1)'),
      read_project_file: () => JSON.stringify({ name: 'Big', layers: [] }),
    });
    await show();
    await act(async () => project.openPath('/maps/Big.quillmor'));
    await act(async () => void (await project.save()));
    expect(project.error).toBe(notSaved('/maps/Big.quillmor', 'Operation not permitted (os error 1)'));
    expect(project.error).toContain('Save As');
  });

  it('a save asked for while another runs is written after it, and Discard waits for both', async () => {
    const writes: { data: string; done: () => void }[] = [];
    const { close, destroyed } = shellWithClose({
      read_project_file: () => JSON.stringify({ name: 'Big', layers: [] }),
      'plugin:fs|write_text_file': (args) => new Promise<null>((done) => writes.push({ data: (args as { data: string }).data, done: () => done(null) })),
    });
    await show();
    await act(async () => project.openPath('/maps/Big.quillmor'));
    await act(async () => setLayers([createLayer('quays', NO_FEATURES)]));
    void project.save();
    await settle();
    await act(async () => setLayers((list) => [...list, createLayer('berths', NO_FEATURES)]));
    void project.save();
    await settle();
    expect(writes).toHaveLength(1);
    writes[0].done();
    await settle();
    expect(writes).toHaveLength(2);
    expect(JSON.parse(writes[1].data).layers.map((layer: { name: string }) => layer.name)).toEqual(['quays', 'berths']);
    // Changed once more during the second save: closing waits for it, then asks about what it did not keep.
    await act(async () => setLayers((list) => [...list, createLayer('cranes', NO_FEATURES)]));
    await close();
    expect(project.prompt).toBeNull();
    await act(async () => writes[1].done());
    await settle();
    expect(project.prompt).toBe('close');
    await act(async () => project.answerPrompt('discard'));
    expect(destroyed).toHaveBeenCalledTimes(1);
  });
});

describe('saves and opens that overlap', () => {
  const points = (count: number) => ({
    type: 'FeatureCollection' as const,
    features: Array.from({ length: count }, (_, i) => ({ type: 'Feature' as const, properties: { i }, geometry: { type: 'Point' as const, coordinates: [i, 0] } })),
  });
  const texts: Record<string, string> = {
    '/maps/Big.quillmor': JSON.stringify({ name: 'Big', layers: [{ name: 'survey', data: points(200) }] }),
    '/maps/Small.quillmor': JSON.stringify({ name: 'Small', layers: [{ name: 'quays', data: points(20) }, { name: 'cranes', data: points(2) }] }),
  };
  /** The shell with the two projects; each write waits until the test lets it land. */
  function heldWrites() {
    const writes: { path: string; name: string; layers: { name: string; features: number; visible: boolean }[]; land: () => void }[] = [];
    shellWith({
      read_project_file: (args) => texts[(args as { path: string }).path],
      'plugin:dialog|open': () => '/maps/Small.quillmor',
      'plugin:fs|read_text_file': (args) => texts[(args as { path: string }).path],
      'plugin:fs|write_text_file': (args) => {
        const { path, data } = args as { path: string; data: string };
        const saved = JSON.parse(data) as { name: string; layers: { name: string; data: { features: unknown[] }; visible: boolean }[] };
        const layers = saved.layers.map((layer) => ({ name: layer.name, features: layer.data.features.length, visible: layer.visible }));
        return new Promise<null>((done) => writes.push({ path, name: saved.name, layers, land: () => done(null) }));
      },
    });
    return writes;
  }
  const hideFirstLayer = () => act(async () => setLayers((list) => updateLayer(list, list[0].id, { visible: false })));
  const big = { path: '/maps/Big.quillmor', name: 'Big', layers: [{ name: 'survey', features: 200, visible: false }] };

  it('a project handed over during a save with another queued opens once both wrote the first project, and its own save writes its file', async () => {
    const writes = heldWrites();
    await show();
    await act(async () => project.openPath('/maps/Big.quillmor'));
    await hideFirstLayer();
    // Ctrl+S twice, then the system hands over another project, while the first write is held.
    void project.save();
    await settle();
    void project.save();
    let handedOver: Promise<void> = Promise.resolve();
    await act(async () => {
      handedOver = project.openPath('/maps/Small.quillmor');
    });
    await settle();
    expect(project.name).toBe('Big');
    expect(currentNotifications().map((n) => n.message)).toContain(opensOnceSaved('Big', 'Small'));
    await act(async () => writes[0].land());
    await settle();
    await act(async () => writes[1]?.land());
    await act(async () => handedOver);
    await settle();
    expect([project.name, project.path, project.unsaved, project.prompt]).toEqual(['Small', '/maps/Small.quillmor', false, null]);
    expect(currentNotifications().map((n) => n.message)).not.toContain(opensOnceSaved('Big', 'Small'));

    await hideFirstLayer();
    void project.save();
    await settle();
    await act(async () => writes[2].land());
    await settle();
    expect(writes.map(({ land: _, ...write }) => write)).toEqual([
      big,
      big,
      { path: '/maps/Small.quillmor', name: 'Small', layers: [{ name: 'quays', features: 20, visible: false }, { name: 'cranes', features: 2, visible: true }] },
    ]);
    expect([project.name, project.path, project.unsaved]).toEqual(['Small', '/maps/Small.quillmor', false]);
  });

  it('a project opened with the dialog during a save stays open once the save lands, and a save still waiting is dropped', async () => {
    const writes = heldWrites();
    await show();
    await act(async () => project.openPath('/maps/Big.quillmor'));
    // Nothing unsaved: the open does not wait behind the prompt.
    void project.save();
    await settle();
    const queued = project.save();
    await act(async () => project.openWithDialog());
    await settle();
    expect(project.name).toBe('Small');
    await act(async () => writes[0].land());
    await settle();
    await act(async () => writes.slice(1).forEach((write) => write.land()));
    expect(await queued).toBe(false);
    expect(writes.map((write) => [write.path, write.name, write.layers.length])).toEqual([['/maps/Big.quillmor', 'Big', 1]]);
    expect([project.name, project.path, project.unsaved]).toEqual(['Small', '/maps/Small.quillmor', false]);
  });
});

describe('an old project without the digests of its layers\' files', () => {
  it('gains them at its save', async () => {
    const fileFeatures = { type: 'FeatureCollection' as const, features: [{ type: 'Feature' as const, properties: { n: 1 }, geometry: { type: 'Point' as const, coordinates: [1, 2] } }] };
    loadVectorFromPath.mockImplementation(async () => fileFeatures);
    // The stand-in reader is loaded before the workspace asks for it.
    expect((await import('../localData/vectorFile')).loadVectorFromPath).toBe(loadVectorFromPath);
    const written: string[] = [];
    shellWith({
      read_project_file: () =>
        JSON.stringify({
          name: 'Old',
          layers: [
            { name: 'roads', data: fileFeatures, sourcePath: '/data/roads.shp' },
            { name: 'wharves', data: NO_FEATURES, sourcePath: '/data/wharves.shp', editsNotInSource: true },
          ],
        }),
      read_shapefile_siblings: () => [
        { name: 'roads.dbf', data: [1, 2, 3] },
        { name: 'roads.prj', data: [4] },
        { name: 'roads.qix', data: [5] },
      ],
      'plugin:fs|write_text_file': (args) => void written.push((args as { data: string }).data),
    });
    await show();
    await act(async () => project.openPath('/maps/Old.quillmor'));
    await vi.waitFor(() => expect(shownLayers.map((layer) => !!layer.metadata?.sourceCompanions)).toEqual([true, true]), {
      timeout: 30_000,
    });
    await act(async () => void (await project.save()));
    const [roads, wharves] = JSON.parse(written[0]).layers;
    expect(Object.keys(roads.metadata.sourceCompanions).sort()).toEqual(['dbf', 'prj']);
    expect(Object.keys(wharves.metadata.sourceCompanions).sort()).toEqual(['dbf', 'prj']);
    expect(wharves.editsNotInSource).toBe(true);
    expect(wharves.sourceDigest).toBe(await featuresDigest(fileFeatures));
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

describe('the notice of files that no longer read as they did', () => {
  it('follows the layers it names: it goes once the last one takes its file as it is now', async () => {
    shellWith();
    const otherwise = (name: string) => ({
      ...createLayer(name, NO_FEATURES, { sourcePath: `/data/${name}.shp` }),
      fileReadsOtherwise: { data: NO_FEATURES, companions: null },
    });
    const [roads, rivers] = [otherwise('roads'), otherwise('rivers')];
    await show([roads, rivers]);
    const notices = () => currentNotifications().map((n) => n.message);
    expect(notices()).toEqual(['2 layers keep the features saved in the project']);
    await act(async () => setLayers((list) => list.map((layer) => (layer.id === roads.id ? withFileAsItIsNow(layer) : layer))));
    expect(notices()).toEqual(['1 layer keeps the features saved in the project']);
    await act(async () => setLayers((list) => list.map((layer) => (layer.id === rivers.id ? withFileAsItIsNow(layer) : layer))));
    await act(async () => void (await project.saveAs()));
    expect(notices()).toEqual([]);
  });
});

describe('a page the shell reloaded after its process ended', () => {
  it('says that the project open before was not reopened when its file is gone', async () => {
    shellWith({ read_project_file: () => Promise.reject('Could not read project file: No such file or directory (os error 2)') });
    localStorage.setItem(OPEN_PROJECT_KEY, '/maps/Open.quillmor');
    vi.stubGlobal(RECOVERED_GLOBAL, 'crashed');
    await show();
    await vi.waitFor(() => expect(currentNotifications().map((n) => n.message)).toContain(projectNotReopened('Open')));
    const notice = currentNotifications().find((n) => n.message === projectNotReopened('Open'));
    expect(notice?.detail).toBe('Project file no longer exists: /maps/Open.quillmor');
    expect(notice?.sticky).toBe(true);
    expect(project.name).toBeNull();
  });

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
