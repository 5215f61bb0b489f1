import { describe, expect, it } from 'vitest';
import { createLayer } from '../layers/model';
import { installFakeShell } from '../testing/fakeShell';
import { setSidecarFetch } from '../processingServer/client';
import type { Feature, FeatureCollection, Point } from 'geojson';
import { parseJsonExact } from './formats/integers';
import { parseGeoJson } from './geojsonFile';
import {
  canSaveToSource,
  CHANGED_ON_DISK,
  hasEditsToSave,
  saveEditsToSource,
  saveLayerEdits,
  savesThroughServer,
  savesToSourceFile,
} from './saveToSource';
import { keepStamp, stampOf } from './sourceStamp';
import { readDelimited } from './vectorReaders';

const point = { type: 'Feature' as const, properties: {}, geometry: { type: 'Point' as const, coordinates: [1, 2] } };

describe('Save edits to source', () => {
  it.each([
    ['/data/roads.geojson', true],
    [' /data/Roads.JSON ', true],
    ['C:\\data\\roads.geojson', true],
    ['c:/data/roads.json', true],
    ['/data/roads.gpkg', false],
    ['/data/map.quillmor.json', false],
    ['data/roads.geojson', false],
    [undefined, false],
  ])('%s can be saved to: %s', (path, expected) => {
    expect(savesToSourceFile(path)).toBe(expected);
  });

  it('is offered only in the shell', () => {
    const layer = createLayer('roads', { type: 'FeatureCollection', features: [point] }, { sourcePath: '/d/r.geojson' });
    expect(canSaveToSource(layer)).toBe(false);
    installFakeShell();
    expect(canSaveToSource(layer)).toBe(true);
  });

  it('sends the features as an indented FeatureCollection and reports the count', async () => {
    const shell = installFakeShell({ write_local_geojson_file: () => null });
    const layer = createLayer('roads', { type: 'FeatureCollection', features: [point, point] }, { sourcePath: ' /d/r.geojson' });
    expect(await saveEditsToSource(layer)).toBe('Saved 2 feature(s) to the source file.');
    expect(shell.internals.invoke).toHaveBeenCalledWith(
      'write_local_geojson_file',
      { path: '/d/r.geojson', contents: JSON.stringify({ type: 'FeatureCollection', features: [point, point] }, null, 2) },
      undefined,
    );
  });

  it('shows the native error, and sends nothing for an empty layer', async () => {
    const shell = installFakeShell({
      write_local_geojson_file: () => {
        throw 'Refusing to write "/d/r.geojson": resolves to a non-GeoJSON file';
      },
    });
    const layer = createLayer('roads', { type: 'FeatureCollection', features: [point] }, { sourcePath: '/d/r.geojson' });
    expect(await saveEditsToSource(layer)).toBe('Refusing to write "/d/r.geojson": resolves to a non-GeoJSON file');
    const empty = createLayer('e', { type: 'FeatureCollection', features: [] }, { sourcePath: '/d/e.geojson' });
    shell.internals.invoke.mockClear();
    expect(await saveEditsToSource(empty)).toBe('This layer has no features to save.');
    expect(shell.internals.invoke).not.toHaveBeenCalled();
  });

  it.each([
    ['/data/roads.shp', true],
    ['/data/Roads.GPKG', true],
    ['/data/roads.geojson', false],
    ['data/roads.gpkg', false],
  ])('%s is written back by the processing server: %s', (path, expected) => {
    expect(savesThroughServer(path)).toBe(expected);
  });

  it('starts the processing server, then has it write the file in its own format', async () => {
    const shell = installFakeShell({ start_quillmor_sidecar: () => ({ baseUrl: '', port: 8765, token: 'tk' }) });
    const sent: [string, RequestInit | undefined][] = [];
    setSidecarFetch(async (url, init) => {
      sent.push([String(url), init]);
      return new Response(JSON.stringify({ feature_count: 2 }), { status: 200 });
    });
    try {
      const layer = createLayer('roads', { type: 'FeatureCollection', features: [point, point] }, { sourcePath: '/d/roads.shp' });
      expect(canSaveToSource(layer)).toBe(true);
      expect(await saveEditsToSource(layer)).toBe('Saved 2 feature(s) to the source file.');
      expect(shell.internals.invoke).toHaveBeenCalledWith('start_quillmor_sidecar', undefined, undefined);
      expect(sent.map(([url]) => url)).toEqual(['http://127.0.0.1:8765/vector/write']);
      expect(JSON.parse(String(sent[0][1]?.body))).toEqual({ path: '/d/roads.shp', geojson: { type: 'FeatureCollection', features: [point, point] } });
      expect(new Headers(sent[0][1]?.headers).get('x-quillmor-token')).toBe('tk');
    } finally {
      setSidecarFetch(null);
    }
  });

  it("names for a table each feature's line and what changed, so the server leaves the other lines as they are", async () => {
    installFakeShell({ start_quillmor_sidecar: () => ({ baseUrl: '', port: 8765, token: 'tk' }) });
    const sent: unknown[] = [];
    setSidecarFetch(async (_url, init) => {
      sent.push(JSON.parse(String(init?.body)));
      return new Response(JSON.stringify({ feature_count: 2 }), { status: 200 });
    });
    try {
      const read = readDelimited('name;lon;lat\r\nSion;7,36;46,23\rBern;7,44;46,95\n') as FeatureCollection;
      const layer = createLayer('towns', read, { sourcePath: '/d/towns.csv' });
      const [sion, bern] = read.features;
      const moved = { ...layer, data: { ...read, features: [sion, { ...bern, geometry: { type: 'Point' as const, coordinates: [7.5, 47] } }] } };
      expect(await saveEditsToSource(moved)).toBe('Saved 2 feature(s) to the source file.');
      expect((sent[0] as { records: unknown }).records).toEqual([
        { record: 'Sion;7,36;46,23', changed: [], geometry: false },
        { record: 'Bern;7,44;46,95', changed: [], geometry: true },
      ]);
    } finally {
      setSidecarFetch(null);
    }
  });

  it.each([
    ['as read', [40, 7], 'Saved 1 feature(s) to the source file.', true],
    ['changed by another program', [41, 9], CHANGED_ON_DISK, false],
  ])('refuses to write a GeoJSON file over another program\'s change: file %s', async (_state, now, status, written) => {
    const shell = installFakeShell({
      'plugin:fs|read_text_file': () => '{"type":"FeatureCollection","features":[]}',
      'plugin:fs|stat': () => ({ size: now[0], mtime: now[1] }),
      write_local_geojson_file: () => null,
    });
    const read = { type: 'FeatureCollection' as const, features: [point] };
    keepStamp(read, { 'r.geojson': [40, 7] });
    const layer = { ...createLayer('roads', read, { sourcePath: '/d/r.geojson' }), data: { ...read, features: [point] } };
    expect(await saveLayerEdits(layer)).toEqual({ status, saved: written });
    expect(shell.internals.invoke.mock.calls.some(([command]) => command === 'write_local_geojson_file')).toBe(written);
    // What was saved is stamped as the file now is, for the next save.
    expect(stampOf(layer.data)).toEqual(written ? { 'r.geojson': now } : undefined);
  });

  it('sends the stamp of the file as read, and after the save pairs features with the lines written', async () => {
    installFakeShell({ start_quillmor_sidecar: () => ({ baseUrl: '', port: 8765, token: 'tk' }) });
    const sent: { stamp?: unknown; records?: unknown }[] = [];
    const answers = [
      { feature_count: 2, records: ['Sion;7,36;46,23', 'Bern;7,5;47'], stamp: { 'towns.csv': [30, 2] } },
      { feature_count: 2, records: ['Sion;7,36;46,23', 'Bern;7,5;47'], stamp: { 'towns.csv': [30, 3] } },
    ];
    setSidecarFetch(async (_url, init) => {
      sent.push(JSON.parse(String(init?.body)));
      return new Response(JSON.stringify(answers[sent.length - 1]), { status: 200 });
    });
    try {
      const read = readDelimited('name;lon;lat\r\nSion;7,36;46,23\rBern;7,44;46,95\n') as FeatureCollection;
      keepStamp(read, { 'towns.csv': [29, 1] });
      const layer = createLayer('towns', read, { sourcePath: '/d/towns.csv' });
      const [sion, bern] = read.features;
      const first = { ...read, features: [sion, { ...bern, geometry: { type: 'Point' as const, coordinates: [7.5, 47] } }] };
      expect((await saveLayerEdits({ ...layer, data: first })).saved).toBe(true);
      const second = { ...first, features: [{ ...sion, properties: { name: 'Sitten' } }, first.features[1]] };
      expect((await saveLayerEdits({ ...layer, data: second, savedData: first })).saved).toBe(true);
      expect(sent.map((body) => body.stamp)).toEqual([{ 'towns.csv': [29, 1] }, { 'towns.csv': [30, 2] }]);
      // The moved feature stands for the line the first save wrote, so the second save leaves it as written.
      expect(sent[1].records).toEqual([
        { record: 'Sion;7,36;46,23', changed: ['name'], geometry: false },
        { record: 'Bern;7,5;47', changed: [], geometry: false },
      ]);
    } finally {
      setSidecarFetch(null);
    }
  });

  it('keeps every top-level member of the file it replaces, in its place', async () => {
    const current = {
      type: 'FeatureCollection',
      name: 'roads',
      crs: { type: 'name', properties: { name: 'urn:ogc:def:crs:OGC:1.3:CRS84' } },
      features: [],
      bbox: [0, 0, 3, 3],
      'x-source': { agency: 'survey' },
    };
    const shell = installFakeShell({
      'plugin:fs|read_text_file': () => '\uFEFF' + JSON.stringify(current),
      write_local_geojson_file: () => null,
    });
    const layer = createLayer('roads', { type: 'FeatureCollection', features: [point] }, { sourcePath: '/d/r.geojson' });
    expect(await saveEditsToSource(layer)).toBe('Saved 1 feature(s) to the source file.');
    const [, args] = shell.internals.invoke.mock.calls.find(([cmd]) => cmd === 'write_local_geojson_file')!;
    const written = (args as { contents: string }).contents;
    expect(written).toBe(JSON.stringify({ ...current, features: [point] }, null, 2));
  });

  it('writes an integer beyond 2^53 back as a number where the file holds that member as numbers', async () => {
    const file =
      '{"type":"FeatureCollection","features":[' +
      '{"type":"Feature","properties":{"code":9007199254740993,"label":"9007199254740993"},"geometry":null},' +
      '{"type":"Feature","properties":{"code":5,"label":"x"},"geometry":null}]}';
    const shell = installFakeShell({ 'plugin:fs|read_text_file': () => file, write_local_geojson_file: () => null });
    const read = parseJsonExact(file) as FeatureCollection;
    expect(read.features[0].properties).toEqual({ code: '9007199254740993', label: '9007199254740993' });
    // Edited features are written afresh.
    const edited = { ...read, features: read.features.map((f) => ({ ...f, properties: { ...f.properties, edited: true } })) };
    const layer = createLayer('roads', edited, { sourcePath: '/d/r.geojson' });
    expect(await saveEditsToSource(layer)).toBe('Saved 2 feature(s) to the source file.');
    const [, args] = shell.internals.invoke.mock.calls.find(([cmd]) => cmd === 'write_local_geojson_file')!;
    const written = (args as { contents: string }).contents;
    expect(written).toContain('"code": 9007199254740993,');
    expect(written).toContain('"label": "9007199254740993"');
    expect(parseJsonExact(written)).toEqual(edited);
  });

  it('is offered only once the features differ from what was read or saved', () => {
    installFakeShell();
    const layer = createLayer('roads', { type: 'FeatureCollection', features: [point] }, { sourcePath: '/d/r.geojson' });
    expect(hasEditsToSave(layer)).toBe(false);
    const edited = { ...layer, data: { type: 'FeatureCollection' as const, features: [point, point] } };
    expect(hasEditsToSave(edited)).toBe(true);
    expect(hasEditsToSave({ ...edited, savedData: edited.data })).toBe(false);
  });

  // Members as a file spells them that the page's reading changes: a whole
  // real, a number beyond what a double holds, a big integer in a member that
  // also holds text, and a text with JSON's own punctuation in it.
  const spelled = [
    '{"type":"Feature","id":1,"properties":{"name":"a","v":1.0,"far":1e400,"mix":12345678901234567890},"geometry":{"type":"Point","coordinates":[1.50,2]}}',
    '{ "type": "Feature", "id": 2, "properties": { "name": "b", "v": 2.0, "far": -1e400, "mix": "text ] } \\" , [" },\n  "geometry": null }',
    '{"type":"Feature","id":3,"properties":{"name":"c","v":3.0E0,"far":null,"mix":null},"geometry":{"type":"Point","coordinates":[3,4]}}',
  ];
  const file = `{"type":"FeatureCollection","name":"spelled","features":[\n${spelled.join(',\n')}\n],"bbox":[0,0,3,4]}`;
  type Edit = (features: Feature[]) => Feature[];
  const renamed = (feature: Feature): Feature => ({ ...feature, properties: { ...feature.properties, name: 'renamed' } });
  const EDITS: [string, Edit, number[]][] = [
    ['none', (features) => features, [0, 1, 2]],
    ['one value', (features) => features.map((f, i) => (i === 1 ? renamed(f) : f)), [0, 2]],
    ['one point', (features) => features.map((f, i) => (i === 0 ? { ...f, geometry: { type: 'Point', coordinates: [9, 9] } } : f)), [1, 2]],
    ['delete', (features) => features.filter((_, i) => i !== 2), [0, 1]],
    ['add', (features) => [...features, point], [0, 1, 2]],
    ['every feature as new objects', (features) => features.map((f) => structuredClone(f)), [0, 1, 2]],
    ['every feature', (features) => features.map(renamed), []],
  ];
  it.each(EDITS)('a GeoJSON save keeps the features nobody changed as the file spells them: %s', async (_name, edit, kept) => {
    const shell = installFakeShell({ 'plugin:fs|read_text_file': () => file, write_local_geojson_file: () => null });
    const read = parseGeoJson(file);
    const layer = createLayer('spelled', read, { sourcePath: '/d/spelled.geojson' });
    const features = edit(read.features);
    expect(await saveEditsToSource({ ...layer, data: { ...read, features } })).toBe(`Saved ${features.length} feature(s) to the source file.`);
    const [, args] = shell.internals.invoke.mock.calls.find(([cmd]) => cmd === 'write_local_geojson_file')!;
    const written = (args as { contents: string }).contents;
    expect(spelled.filter((text) => written.includes(text))).toEqual(kept.map((at) => spelled[at]));
    // What the page reads back is what it saved (as JSON), every other member kept.
    expect(JSON.stringify(parseGeoJson(written).features)).toBe(JSON.stringify(features));
    expect(JSON.parse(written)).toMatchObject({ name: 'spelled', bbox: [0, 0, 3, 4] });
  });

  it('writes the features it writes afresh in the system the file names, as the features it keeps', async () => {
    const kept = '{"type":"Feature","properties":{"name":"Lisbon"},"geometry":{"type":"Point","coordinates":[-1017529.72,4681291.45]}}';
    const edited = '{"type":"Feature","properties":{"name":"Paris"},"geometry":{"type":"LineString","coordinates":[[261600.5,6250566.25],[262000,6251000]]}}';
    const file = `{"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:EPSG::3857"}},"features":[${kept},${edited}]}`;
    const shell = installFakeShell({ 'plugin:fs|read_text_file': () => file, write_local_geojson_file: () => null });
    const read = parseGeoJson(file);
    const layer = createLayer('places', read, { sourcePath: '/d/places.geojson' });
    const features = read.features.map((f, i) => (i === 1 ? { ...f, properties: { name: 'Paris, France' } } : f));
    expect(await saveEditsToSource({ ...layer, data: { ...read, features } })).toBe('Saved 2 feature(s) to the source file.');
    const [, args] = shell.internals.invoke.mock.calls.find(([cmd]) => cmd === 'write_local_geojson_file')!;
    const written = (args as { contents: string }).contents;
    expect(written).toContain(kept);
    const inFile = JSON.parse(written) as FeatureCollection & { crs?: unknown };
    expect(inFile.crs).toEqual({ type: 'name', properties: { name: 'urn:ogc:def:crs:EPSG::3857' } });
    const line = inFile.features[1].geometry as { coordinates: number[][] };
    [[261600.5, 6250566.25], [262000, 6251000]].forEach((metres, at) =>
      metres.forEach((value, axis) => expect(line.coordinates[at][axis]).toBeCloseTo(value, 6)),
    );
    expect(inFile.features[1].properties).toEqual({ name: 'Paris, France' });
  });

  it.each([
    [89, 'Saved 1 feature(s) to the source file.'],
    [91, 'A point at latitude 91 has no place in Web Mercator, so nothing was saved.'],
  ])('a point at latitude %s in a file in Web Mercator: %s', async (latitude, status) => {
    const file = '{"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"EPSG:3857"}},"features":[]}';
    const shell = installFakeShell({ 'plugin:fs|read_text_file': () => file, write_local_geojson_file: () => null });
    const far = { ...point, geometry: { type: 'Point' as const, coordinates: [10, latitude] } };
    const layer = createLayer('places', { type: 'FeatureCollection', features: [far] }, { sourcePath: '/d/places.geojson' });
    expect(await saveEditsToSource(layer)).toBe(status);
    const call = shell.internals.invoke.mock.calls.find(([cmd]) => cmd === 'write_local_geojson_file');
    if (latitude > 90) return expect(call).toBeUndefined();
    // Written where it is, not moved to where Web Mercator's map ends: it reads back as the same place.
    const written = parseGeoJson((call![1] as { contents: string }).contents).features[0].geometry as Point;
    const [lon, lat] = written.coordinates;
    expect([lon, lat].map((v) => v.toFixed(9))).toEqual(['10.000000000', '89.000000000']);
  });

  it.each([
    [{ sourceLayer: 'roads' }, { layer: 'roads' }],
    [undefined, {}],
  ])('names the GeoPackage table the layer holds (%s)', async (metadata, named) => {
    installFakeShell({ start_quillmor_sidecar: () => ({ baseUrl: '', port: 8765, token: 'tk' }) });
    const sent: unknown[] = [];
    setSidecarFetch(async (_url, init) => {
      sent.push(JSON.parse(String(init?.body)));
      return new Response(JSON.stringify({ feature_count: 1 }), { status: 200 });
    });
    try {
      const layer = createLayer('roads', { type: 'FeatureCollection', features: [point] }, { sourcePath: '/d/two.gpkg', ...(metadata ? { metadata } : {}) });
      expect(await saveEditsToSource(layer)).toBe('Saved 1 feature(s) to the source file.');
      expect(sent).toEqual([{ path: '/d/two.gpkg', geojson: { type: 'FeatureCollection', features: [point] }, ...named }]);
    } finally {
      setSidecarFetch(null);
    }
  });
});
