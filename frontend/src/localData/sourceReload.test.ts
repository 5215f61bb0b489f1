import type { FeatureCollection } from 'geojson';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createLayer, NO_FEATURES, type UserLayer } from '../layers/model';
import type { WatchEvent } from '../native/fileWatch';
import { VectorLoadCancelledError } from '../native/localFiles';
import { keepStamp } from './sourceStamp';
import {
  coalescedReload,
  RELOAD_DELAY_MS,
  SourceWatches,
  withReloadedData,
  withSavedData,
  withSourceProblem,
  type SourceWatchActions,
} from './sourceReload';

const points = (count: number): FeatureCollection => ({
  type: 'FeatureCollection',
  features: Array.from({ length: count }, (_, i) => ({
    type: 'Feature',
    properties: {},
    geometry: { type: 'Point', coordinates: [i, i] },
  })),
});

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

describe('coalescedReload', () => {
  it.each([
    ['one change', [0], [RELOAD_DELAY_MS]],
    ['changes inside the delay are one reload', [0, 100, 399], [RELOAD_DELAY_MS]],
    ['a change after the reload is another', [0, 450], [RELOAD_DELAY_MS, 450 + RELOAD_DELAY_MS]],
  ])('%s', async (_case, changes, expected) => {
    const started = Date.now();
    const reloads: number[] = [];
    const reload = coalescedReload(async () => void reloads.push(Date.now() - started));
    for (const at of changes) {
      await vi.advanceTimersByTimeAsync(at - (Date.now() - started));
      reload.changed();
    }
    await vi.advanceTimersByTimeAsync(2000);
    expect(reloads).toEqual(expected);
  });

  it('reads once more after a reload that a change overtook, never two at once', async () => {
    let running = 0;
    let most = 0;
    let finish: () => void = () => {};
    const reloads: number[] = [];
    const reload = coalescedReload(async () => {
      running += 1;
      most = Math.max(most, running);
      reloads.push(Date.now());
      await new Promise<void>((resolve) => (finish = resolve));
      running -= 1;
    });
    reload.changed();
    await vi.advanceTimersByTimeAsync(RELOAD_DELAY_MS);
    expect(reloads).toHaveLength(1);
    reload.changed();
    reload.changed();
    await vi.advanceTimersByTimeAsync(RELOAD_DELAY_MS * 3);
    expect(reloads).toHaveLength(1);
    finish();
    await vi.advanceTimersByTimeAsync(RELOAD_DELAY_MS);
    expect(reloads).toHaveLength(2);
    finish();
    await vi.advanceTimersByTimeAsync(RELOAD_DELAY_MS * 3);
    expect(reloads).toHaveLength(2);
    expect(most).toBe(1);
  });

  it('drops a pending reload when stopped', async () => {
    const reload = vi.fn(async () => {});
    const coalesced = coalescedReload(reload);
    coalesced.changed();
    await vi.advanceTimersByTimeAsync(RELOAD_DELAY_MS - 1);
    coalesced.stop();
    coalesced.changed();
    await vi.advanceTimersByTimeAsync(RELOAD_DELAY_MS * 2);
    expect(reload).not.toHaveBeenCalled();
  });
});

/** Watches that the test fires by hand, and a record of what the layer list was told. */
function harness(load: (path: string, table?: string) => Promise<FeatureCollection>) {
  const watches = new Map<string, { fire(event: WatchEvent): void; closed: boolean }>();
  let opened = 0;
  const told: string[] = [];
  const actions: SourceWatchActions = {
    watch: async (path, onChange) => {
      opened += 1;
      const watch = { fire: onChange, closed: false };
      watches.set(path, watch);
      return async () => {
        watch.closed = true;
      };
    },
    load,
    reloaded: (id, path, data) => told.push(`reloaded ${id} ${path} ${data.features.length}`),
    failed: (id, path, problem) => told.push(`failed ${id} ${path} ${problem}`),
  };
  return { watches, told, opened: () => opened, followed: new SourceWatches(actions) };
}

const vectorLayer = (name: string, path: string) => createLayer(name, points(1), { sourcePath: path });

describe('SourceWatches', () => {
  it('watches each local vector layer while it is listed and reloads it after a change', async () => {
    const load = vi.fn(async () => points(3));
    const { watches, told, followed } = harness(load);
    const roads = vectorLayer('roads', '/data/roads.geojson');
    const raster = createLayer('dem', NO_FEATURES, { sourcePath: '/data/dem.tif', display: { kind: 'image', url: 'x', coordinates: [[0, 0], [1, 0], [1, 1], [0, 1]] } });
    const drawn = createLayer('sketch', points(1));
    followed.sync([roads, raster, drawn]);
    await vi.advanceTimersByTimeAsync(0);
    expect([...watches.keys()]).toEqual(['/data/roads.geojson']);

    watches.get('/data/roads.geojson')?.fire({ kind: 'modify', paths: ['/data/roads.geojson'] });
    watches.get('/data/roads.geojson')?.fire({ kind: 'modify', paths: ['/data/roads.geojson'] });
    await vi.advanceTimersByTimeAsync(RELOAD_DELAY_MS);
    expect(load).toHaveBeenCalledTimes(1);
    expect(told).toEqual([`reloaded ${roads.id} /data/roads.geojson 3`]);

    // The layer leaves the list: its watch closes and a change pending for it is dropped.
    watches.get('/data/roads.geojson')?.fire({ kind: 'modify', paths: [] });
    followed.sync([raster, drawn]);
    await vi.advanceTimersByTimeAsync(RELOAD_DELAY_MS * 2);
    expect(watches.get('/data/roads.geojson')?.closed).toBe(true);
    expect(load).toHaveBeenCalledTimes(1);
  });

  it('reads a GeoPackage table layer again from its own table', async () => {
    const load = vi.fn(async () => points(2));
    const { watches, followed } = harness(load);
    const far = createLayer('far', points(1), { sourcePath: '/data/two.gpkg', metadata: { sourceLayer: 'far' } });
    followed.sync([far]);
    await vi.advanceTimersByTimeAsync(0);
    watches.get('/data/two.gpkg')?.fire({ kind: 'modify', paths: ['/data/two.gpkg'] });
    await vi.advanceTimersByTimeAsync(RELOAD_DELAY_MS);
    expect(load).toHaveBeenCalledWith('/data/two.gpkg', 'far');
  });

  it('closes a watch that was granted after its layer left', async () => {
    let grant: (stop: () => Promise<void>) => void = () => {};
    const stop = vi.fn(async () => {});
    const followed = new SourceWatches({
      watch: () => new Promise((resolve) => (grant = resolve)),
      load: async () => points(1),
      reloaded: () => {},
      failed: () => {},
    });
    const layer = vectorLayer('roads', '/data/roads.geojson');
    followed.sync([layer]);
    followed.sync([]);
    grant(stop);
    await vi.advanceTimersByTimeAsync(0);
    expect(stop).toHaveBeenCalledTimes(1);
  });

  it('reports a failed reload on the layer, and not a cancelled one', async () => {
    const load = vi
      .fn<(path: string) => Promise<FeatureCollection>>()
      .mockRejectedValueOnce(new Error('Could not convert this vector file with DuckDB-WASM. Unexpected token'))
      .mockRejectedValueOnce(new VectorLoadCancelledError());
    const { watches, told, followed } = harness(load);
    const layer = vectorLayer('roads', '/data/roads.geojson');
    followed.sync([layer]);
    await vi.advanceTimersByTimeAsync(0);
    for (let i = 0; i < 2; i += 1) {
      watches.get('/data/roads.geojson')?.fire({ kind: 'modify', paths: [] });
      await vi.advanceTimersByTimeAsync(RELOAD_DELAY_MS);
    }
    expect(told).toEqual([`failed ${layer.id} /data/roads.geojson Could not convert this vector file with DuckDB-WASM. Unexpected token`]);
  });

  it('watches the file again after it was replaced, so later changes are still seen', async () => {
    const load = vi.fn(async () => points(2));
    const { watches, followed, opened } = harness(load);
    followed.sync([vectorLayer('roads', '/data/roads.geojson')]);
    await vi.advanceTimersByTimeAsync(0);
    const first = watches.get('/data/roads.geojson');
    first?.fire({ kind: 'any', paths: [] });
    await vi.advanceTimersByTimeAsync(RELOAD_DELAY_MS);
    expect(first?.closed).toBe(true);
    expect(opened()).toBe(2);
    watches.get('/data/roads.geojson')?.fire({ kind: 'modify', paths: [] });
    await vi.advanceTimersByTimeAsync(RELOAD_DELAY_MS);
    expect(load).toHaveBeenCalledTimes(2);
  });
});

/** `count` points read with the file stamp `stamp`. */
function stamped(count: number, stamp: [number, number], name = 'roads.gpkg'): FeatureCollection {
  const data = points(count);
  keepStamp(data, { [name]: stamp });
  return data;
}

describe('applying a reload', () => {
  const list = (): UserLayer[] => [vectorLayer('top', '/a.geojson'), vectorLayer('roads', '/data/roads.geojson'), vectorLayer('end', '/b.geojson')];

  it('replaces the features and keeps the name, colour, visibility and place', () => {
    const before = list();
    before[1] = { ...before[1], opacity: 0.4, visible: false, sourceProblem: 'old failure' };
    const after = withReloadedData(before, before[1].id, '/data/roads.geojson', points(5));
    expect(after.map((l) => l.name)).toEqual(['top', 'roads', 'end']);
    expect(after[1]).toMatchObject({ id: before[1].id, color: before[1].color, opacity: 0.4, visible: false });
    expect(after[1].data.features).toHaveLength(5);
    expect(after[1].savedData).toBe(after[1].data);
    expect(after[1].sourceProblem).toBeUndefined();
    expect([after[0], after[2]]).toEqual([before[0], before[2]]);
  });

  it('keeps unsaved edits and says why, and ignores a layer whose source changed meanwhile', () => {
    const before = list();
    const edited = points(7);
    before[1] = { ...before[1], data: edited };
    const after = withReloadedData(before, before[1].id, '/data/roads.geojson', points(5));
    expect(after[1].data).toBe(edited);
    expect(after[1].sourceProblem).toMatch(/unsaved edits/);
    const fresh = list();
    expect(withReloadedData(fresh, fresh[1].id, '/elsewhere.geojson', points(5))).toBe(fresh);
  });

  it("drops the kept-edits notice once the edits are saved, as the save's own writing caused it", () => {
    const before = list();
    const edited = points(7);
    before[1] = { ...before[1], data: edited };
    const noticed = withReloadedData(before, before[1].id, '/data/roads.geojson', points(5));
    const saved = withSavedData(noticed, before[1].id, edited);
    expect(saved[1]).toMatchObject({ data: edited, savedData: edited, sourceProblem: undefined });
  });

  // A reload that ran while the layer's own save held the file failed; the save landed before or after it.
  const BUSY = 'Could not read local file: another program is writing to the database; try again once it has finished';
  it('leaves no failure to read the file once a save of the layer landed', () => {
    const before = list();
    const read = stamped(5, [100, 1]);
    const edited = points(7);
    before[1] = { ...before[1], data: edited, savedData: read };
    // The failure shown first, then the save lands.
    const failed = withSourceProblem(before, before[1].id, '/data/roads.geojson', BUSY);
    expect(failed[1].sourceProblem).toBe(BUSY);
    const written = stamped(7, [140, 3]);
    const saved = withSavedData(failed, before[1].id, written);
    expect(saved[1].sourceProblem).toBeUndefined();
    // The save landed first, then the failure; the next read finds the file as saved.
    const late = withSourceProblem(withSavedData(before, before[1].id, written), before[1].id, '/data/roads.geojson', BUSY);
    const again = stamped(7, [140, 3]);
    const reread = withReloadedData(late, before[1].id, '/data/roads.geojson', again);
    expect(reread[1]).toMatchObject({ sourceProblem: undefined, data: edited, savedData: written });
    // A notice that offers the person a choice stays.
    const offered = [{ ...before[1], savedData: written, sourceProblem: 'reads otherwise', fileReadsOtherwise: { data: read, companions: null } }];
    expect(withSavedData(offered, before[1].id, written)[0].sourceProblem).toBe('reads otherwise');
    expect(withReloadedData(offered, before[1].id, '/data/roads.geojson', again)[0]).toBe(offered[0]);
  });

  it('gives no notice, and keeps the layer, when the file is as the layer read or saved it', () => {
    const before = list();
    const read = stamped(5, [100, 1], 'roads.geojson');
    const edited = points(7);
    before[1] = { ...before[1], data: edited, savedData: read };
    const again = stamped(5, [100, 1], 'roads.geojson');
    // A watch event that changed nothing: a file opened for writing and closed, a save's own writing.
    expect(withReloadedData(before, before[1].id, '/data/roads.geojson', again)[1]).toBe(before[1]);
    const changed = stamped(6, [120, 2], 'roads.geojson');
    expect(withReloadedData(before, before[1].id, '/data/roads.geojson', changed)[1].sourceProblem).toMatch(/unsaved edits/);
  });

  it.each([
    ['another program opened the database, making an empty log', [0, 9], false],
    ['another program committed to the log', [4152, 9], true],
  ] as const)('a GeoPackage whose log %s (%j) gives a notice: %s', (_case, log, noticed) => {
    const before = [vectorLayer('roads', '/data/roads.gpkg')];
    const read = points(5);
    keepStamp(read, { 'roads.gpkg': [4096, 1], 'roads.gpkg-wal': null });
    before[0] = { ...before[0], data: points(7), savedData: read };
    const again = points(5);
    keepStamp(again, { 'roads.gpkg': [4096, 1], 'roads.gpkg-wal': [...log] });
    expect(!!withReloadedData(before, before[0].id, '/data/roads.gpkg', again)[0].sourceProblem).toBe(noticed);
  });

  it('shows a failure on the layer and keeps its features', () => {
    const before = list();
    const after = withSourceProblem(before, before[1].id, '/data/roads.geojson', '');
    expect(after[1].data).toBe(before[1].data);
    expect(after[1].sourceProblem).toBe('Could not reload this layer from its source file.');
  });
});
