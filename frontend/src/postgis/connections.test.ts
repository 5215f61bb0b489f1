import { afterEach, describe, expect, it } from 'vitest';
import { createLayer, NO_FEATURES, type UserLayer } from '../layers/model';
import { installFakeShell } from '../testing/fakeShell';
import {
  connectionForLabel,
  registerConnection,
  resetPostgisConnections,
  setSavedConnectionsSource,
  trackPostgisLayers,
} from './connections';
import { postgisTilesLayer } from './postgisLayer';
import { loadPostgisTile } from './tileProtocol';

const table = { schema: 'public', table: 'roads', geometryColumn: 'geom', geometryType: 'LINESTRING', srid: 4326 };
const info = { layer: 'roads', bounds: [-10, 35, 5, 44] as [number, number, number, number], fields: { id: 'integer' } };

function layerFor(label: string): UserLayer {
  const { name, display } = postgisTilesLayer(info, table, label, null, '');
  return createLayer(name, NO_FEATURES, { display });
}

function disconnects(shell: ReturnType<typeof installFakeShell>): unknown[] {
  return shell.internals.invoke.mock.calls.filter(([cmd]) => cmd === 'postgis_tiles_disconnect').map(([, args]) => args);
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => resetPostgisConnections());

describe('PostGIS connections of the page', () => {
  it('build a layer whose tiles name the label, never the password', () => {
    const label = registerConnection('host=db password=hunter2 dbname=gis');
    const layer = layerFor(label);
    expect(label).toBe('host=db password=**** dbname=gis');
    expect(JSON.stringify(layer)).not.toContain('hunter2');
    expect(layer.display).toMatchObject({
      kind: 'vector-tiles',
      source: { type: 'vector', sourceLayer: 'roads', sourceLayers: ['roads'], bounds: info.bounds, minzoom: 0, maxzoom: 22 },
      metadata: { sourceKind: 'postgis-tiles', postgisConnectionLabel: label, postgisSrid: 4326, fields: info.fields },
    });
  });

  it('replace a label\'s string and disconnect the one replaced', async () => {
    const shell = installFakeShell({ postgis_tiles_disconnect: () => null });
    registerConnection('host=db password=one');
    registerConnection('host=db password=one');
    registerConnection('host=db password=two');
    await flush();
    expect(disconnects(shell)).toEqual([{ connection: 'host=db password=one' }]);
    expect(connectionForLabel('host=db password=****')).toBe('host=db password=two');
  });

  it('find a saved string only when exactly one has the label', () => {
    setSavedConnectionsSource(() => ['host=a password=x', 'host=b password=y', 'host=b password=z']);
    expect(connectionForLabel('host=a password=****')).toBe('host=a password=x');
    expect(() => connectionForLabel('host=b password=****')).toThrow(
      'No saved PostgreSQL connection matches host=b password=****. Reconnect it in Add data.',
    );
  });

  it('disconnect a label when its last layer goes', async () => {
    const shell = installFakeShell({ postgis_tiles_disconnect: () => null });
    const label = registerConnection('host=db password=one');
    const [a, b] = [layerFor(label), layerFor(label)];
    trackPostgisLayers([a, b]);
    trackPostgisLayers([b]);
    await flush();
    expect(disconnects(shell)).toEqual([]);
    trackPostgisLayers([]);
    await flush();
    expect(disconnects(shell)).toEqual([{ connection: 'host=db password=one' }]);
    // The registry keeps the label for a layer added back later.
    expect(connectionForLabel(label)).toBe('host=db password=one');
  });

  it('render tiles through the shell, four at a time per label', async () => {
    const pending: ((bytes: ArrayBuffer) => void)[] = [];
    const shell = installFakeShell({
      postgis_tiles_tile: () => new Promise<ArrayBuffer>((resolve) => pending.push(resolve)),
    });
    const label = registerConnection('host=db password=one');
    const address = (n: number) =>
      `quillmor-pgtiles://tile/4/${n}/0?conn=${encodeURIComponent(label)}&schema=public&table=roads&geom=geom&srid=4326`;
    const tiles = [0, 1, 2, 3, 4].map((n) => loadPostgisTile(address(n)));
    await flush();
    expect(shell.internals.invoke).toHaveBeenCalledTimes(4);
    expect(shell.internals.invoke.mock.calls[0][1]).toEqual({
      source: { connection: 'host=db password=one', defaultSrid: '4326', schema: 'public', table: 'roads', geometryColumn: 'geom' },
      z: 4,
      x: 0,
      y: 0,
    });
    pending[0](new Uint8Array([1, 2]).buffer);
    expect(await tiles[0]).toEqual(new Uint8Array([1, 2]));
    await flush();
    expect(shell.internals.invoke).toHaveBeenCalledTimes(5);
    await expect(loadPostgisTile(address(0).replace(encodeURIComponent(label), 'other'))).rejects.toThrow(
      'No saved PostgreSQL connection matches other. Reconnect it in Add data.',
    );
  });
});
