import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetPostgresConnectionsForTests, savedPostgresConnections } from '../credentials/postgresConnections';
import { installFakeShell, stubFetch } from '../testing/fakeShell';
import { martinLayer, vectorSourcesOf, type MartinSource } from './martinSources';
import {
  addMartinLayer,
  connectMartin,
  martinDialogClosed,
  martinFormState,
  resetMartinForm,
  stopMartin,
  subscribeMartinForm,
} from './martinSession';
import { serverStatuses } from './serverStatus';

const server = { baseUrl: 'http://127.0.0.1:40123', binaryPath: '/d/martin', port: 40123 };
const places: MartinSource = { id: 'public.places', name: 'public.places', contentType: 'application/x-protobuf' };

describe('the Martin catalogue', () => {
  it('offers vector-tile sources only, named and sorted', () => {
    const catalog = {
      tiles: {
        'public.roads': { content_type: 'application/x-protobuf', name: ' Roads ' },
        'public.image': { content_type: 'image/png' },
        'public.areas': { contentType: 'application/vnd.mapbox-vector-tile', name: '  ' },
        odd: 'not an object',
      },
    };
    expect(vectorSourcesOf(catalog)).toEqual([
      { id: 'public.areas', name: 'public.areas', contentType: 'application/vnd.mapbox-vector-tile' },
      { id: 'public.roads', name: 'Roads', contentType: 'application/x-protobuf' },
    ]);
    expect(vectorSourcesOf({})).toEqual([]);
    expect(vectorSourcesOf(null)).toEqual([]);
  });

  it('makes a vector-tiles layer that reads the TileJSON from the server', () => {
    const tileJson = {
      name: 'Places',
      vector_layers: [{ id: 'places' }, { id: 'labels' }],
      bounds: [-9.14, -33.92, 30, 38.72],
      center: [10.43, 2.4, 0],
      minzoom: 0,
      maxzoom: 2,
    };
    const { name, display } = martinLayer(server, { ...places, id: 'a b/c' }, tileJson, ' ');
    expect(name).toBe('Places');
    expect(display.source).toEqual({
      type: 'vector',
      url: 'http://127.0.0.1:40123/a%20b%2Fc',
      sourceLayer: 'places',
      sourceLayers: ['places', 'labels'],
      bounds: [-9.14, -33.92, 30, 38.72],
      minzoom: 0,
      maxzoom: 2,
    });
    expect(display.metadata).toEqual({
      bounds: [-9.14, -33.92, 30, 38.72],
      center: [10.43, 2.4, 0],
      maxzoom: 2,
      minzoom: 0,
      martinPort: 40123,
      martinSourceId: 'a b/c',
      sourceKind: 'martin-postgis',
      sourceLayers: ['places', 'labels'],
      tilejsonUrl: 'http://127.0.0.1:40123/a%20b%2Fc',
    });
  });

  it.each([
    ['the typed name', { name: 'T', vectorLayers: [{ id: 'x' }] }, ' Mine ', 'Mine'],
    ['the catalogue name', { vectorLayers: [{ id: 'x' }] }, '', 'Places source'],
    ['the id', { name: ' ', vector_layers: [{ id: 'x' }] }, '', 'public.places'],
  ])('names the layer by %s', (_, tileJson, typed, expected) => {
    const source = expected === 'public.places' ? { ...places, name: '' } : { ...places, name: 'Places source' };
    expect(martinLayer(server, source, tileJson, typed).name).toBe(expected);
  });

  it('refuses a source without a first vector layer', () => {
    for (const tileJson of [{}, { vector_layers: [] }, { vector_layers: [{}, { id: 'x' }] }]) {
      expect(() => martinLayer(server, places, tileJson, '')).toThrow('The selected Martin source has no vector layers.');
    }
  });
});

describe('the Martin form', () => {
  let shell: ReturnType<typeof installFakeShell>;
  let stops: number;
  let downloaded: boolean;
  const argsOf = (command: string) =>
    shell.internals.invoke.mock.calls.filter(([name]) => name === command).map(([, args]) => args);

  beforeEach(() => {
    stops = 0;
    downloaded = false;
    shell = installFakeShell({
      ensure_martin_binary: () => ({ path: '/d/martin', downloaded }),
      start_martin_server: () => server,
      stop_martin_server: () => {
        stops += 1;
        return null;
      },
    });
    stubFetch({
      'http://127.0.0.1:40123/catalog': { tiles: { 'public.places': { content_type: 'application/x-protobuf' } } },
      'http://127.0.0.1:40123/public.places': { name: 'Places', vector_layers: [{ id: 'places' }] },
    });
  });
  afterEach(() => {
    martinDialogClosed();
    resetPostgresConnectionsForTests();
  });

  it('connects, offers the sources and adds a layer, and the server outlives the dialog', async () => {
    downloaded = true;
    const statuses = new Set<string | null>();
    const unsubscribe = subscribeMartinForm((state) => statuses.add(state.status));
    await connectMartin('  postgresql://u:p@h/db ', ' 3857 ');
    unsubscribe();
    expect([...statuses]).toEqual([
      null,
      'Checking Martin binary…',
      'Martin downloaded. Starting local server…',
      'Reading Martin catalog…',
      'Found 1 source.',
    ]);
    expect(argsOf('start_martin_server')).toEqual([{ connectionString: 'postgresql://u:p@h/db', defaultSrid: '3857' }]);
    expect(martinFormState()).toMatchObject({ server, selectedId: 'public.places', status: 'Found 1 source.', error: null });
    expect(serverStatuses().martin).toEqual({ state: 'running', address: 'http://127.0.0.1:40123' });
    // A connection that started Martin is kept among the saved ones.
    expect(savedPostgresConnections()).toEqual(['postgresql://u:p@h/db']);

    const layer = await addMartinLayer('');
    expect(layer.name).toBe('Places');
    martinDialogClosed();
    expect(stops).toBe(0);
    expect(martinFormState().server).toEqual(server);
  });

  it('stops a server from which no layer was added when the dialog closes', async () => {
    await connectMartin('postgresql://h/db', '');
    expect(argsOf('start_martin_server')).toEqual([{ connectionString: 'postgresql://h/db', defaultSrid: null }]);
    martinDialogClosed();
    await vi.waitFor(() => expect(stops).toBe(1));
    expect(martinFormState().server).toBeNull();
    expect(serverStatuses().martin).toEqual({ state: 'stopped' });
  });

  it('stops the server of a Connect overtaken by a newer one and keeps only the newer', async () => {
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    shell.internals.invoke.mockImplementation(async (cmd: string, args?: unknown) => {
      if (cmd === 'ensure_martin_binary') return { path: '/d/martin', downloaded: false };
      if (cmd === 'stop_martin_server') return void (stops += 1);
      if ((args as { connectionString: string }).connectionString.endsWith('one')) await held;
      return server;
    });
    const first = connectMartin('postgresql://h/one', '');
    await vi.waitFor(() => expect(argsOf('start_martin_server')).toHaveLength(1));
    await connectMartin('postgresql://h/two', '');
    expect(stops).toBe(0);
    release();
    await first;
    expect(stops).toBe(1);
    expect(martinFormState()).toMatchObject({ server, status: 'Found 1 source.' });
  });

  it('forgets the server on a failed catalogue read and shows the status', async () => {
    stubFetch({});
    await connectMartin('postgresql://h/db', '');
    expect(martinFormState()).toMatchObject({
      server: null,
      status: null,
      error: 'Martin catalog request failed with status 404.',
    });
    expect(stops).toBe(0);
    expect(serverStatuses().martin.state).toBe('failed');
  });

  it('shows the native refusal and the form messages', async () => {
    shell.internals.invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'ensure_martin_binary') return { path: '/d/martin', downloaded: false };
      throw 'A Martin server is already running. Stop it before starting a new one.';
    });
    await connectMartin('postgresql://h/db', '');
    expect(martinFormState().error).toBe('A Martin server is already running. Stop it before starting a new one.');
    await connectMartin('   ', '');
    expect(martinFormState().error).toBe('Enter a PostgreSQL connection string.');
    await expect(addMartinLayer('')).rejects.toThrow('Connect to PostgreSQL first.');
  });

  it('says so on a stop that fails, and starts over on a reset', async () => {
    await connectMartin('postgresql://h/db', '');
    shell.internals.invoke.mockImplementation(async () => {
      throw '';
    });
    await stopMartin();
    expect(martinFormState().error).toBe('Could not stop Martin.');
    expect(martinFormState().server).toEqual(server);
    resetMartinForm();
    expect(martinFormState()).toMatchObject({ server: null, sources: [], error: null });
  });

  it('needs the desktop shell', async () => {
    vi.unstubAllGlobals();
    await connectMartin('postgresql://h/db', '');
    expect(martinFormState().error).toBe('PostgreSQL layers require Quillmor Desktop.');
  });
});
