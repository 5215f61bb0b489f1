import { afterEach, describe, expect, it } from 'vitest';
import { createLayer } from '../layers/model';
import { setSidecarFetch } from '../processingServer/client';
import { parseProject, projectText } from '../project/projectFile';
import {
  connectionOfLayer,
  editableTablesStatus,
  hasUnsavedPostgisEdits,
  isEditablePostgisLayer,
  listEditableTables,
  preselectedTable,
  readEditableLayer,
  saveEditsToPostgis,
} from './editableTables';

const CONNECTION = 'postgresql://editor:s3cret@db.example.org/gis';
const point = (id: number | undefined, name: string) => ({
  type: 'Feature' as const,
  ...(id === undefined ? {} : { id }),
  properties: { name },
  geometry: { type: 'Point' as const, coordinates: [1, 2] },
});
const table = (features: ReturnType<typeof point>[]) => ({
  row_versions: Object.fromEntries(features.map((f) => [String(f.id), `v${f.id}-${f.properties.name}`])),
  schema: 'public',
  table: 'parks',
  primary_key: 'id',
  geometry_column: 'geom',
  srid: 3857,
  feature_count: features.length,
  geojson: { type: 'FeatureCollection', features },
});

/** A fake processing server: answers by path, in order, and records what it was sent. */
function serve(answers: Record<string, (body: unknown) => [number, unknown]>) {
  const sent: [string, unknown][] = [];
  setSidecarFetch(async (url, init) => {
    const path = new URL(String(url)).pathname;
    const body = init?.body ? JSON.parse(String(init.body)) : undefined;
    sent.push([path, body]);
    const [status, answer] = answers[path]?.(body) ?? [404, { detail: 'Not Found' }];
    return new Response(JSON.stringify(answer), { status });
  });
  return sent;
}

afterEach(() => setSidecarFetch(null));

async function editableLayer() {
  serve({ '/postgis/read': () => [200, table([point(1, 'North'), point(2, 'South')])] });
  const { data, extras } = await readEditableLayer(CONNECTION, { schema: 'public', table: 'parks', geometry_column: 'geom' });
  return createLayer('parks', data, extras);
}

describe('editable PostGIS layers', () => {
  it('keep the label of their connection and the keys they read', async () => {
    const layer = await editableLayer();
    expect(layer.metadata).toMatchObject({
      sourceKind: 'postgis-table',
      featureCount: 2,
      postgisPrimaryKey: 'id',
      postgisSrid: 3857,
      postgisConnectionLabel: 'postgresql://editor:****@db.example.org/gis',
      postgisBaselineKeys: [1, 2],
    });
    expect(JSON.stringify(layer)).not.toContain('s3cret');
  });

  it('save by the baseline keys, read the table again and report the counts', async () => {
    const layer = await editableLayer();
    layer.data = { type: 'FeatureCollection', features: [point(1, 'Renamed'), point(undefined, 'New')] };
    const sent = serve({
      '/postgis/write': () => [200, { inserted: 1, updated: 1, deleted: 1, skipped_fields: ['colour', 'size'] }],
      '/postgis/read': () => [200, table([point(1, 'Renamed'), point(3, 'New')])],
    });
    const outcome = await saveEditsToPostgis(layer);
    expect(sent[0]).toEqual([
      '/postgis/write',
      {
        connection: CONNECTION,
        schema_name: 'public',
        table: 'parks',
        geometry_column: 'geom',
        geojson: layer.data,
        baseline_keys: [1, 2],
        capabilities: { query: true, create: true, update: true, delete: true, export: true },
        unchanged_keys: [],
        row_versions: { '1': 'v1-North', '2': 'v2-South' },
      },
    ]);
    expect(sent[1][0]).toBe('/postgis/read');
    expect(outcome.message).toBe('Saved to public.parks: 1 inserted, 1 updated, 1 deleted.');
    expect(outcome.warning).toBe('Fields without a matching table column were not saved: colour, size.');
    expect(outcome.change?.metadata).toMatchObject({
      featureCount: 2,
      postgisBaselineKeys: [1, 3],
      postgisRowVersions: { '1': 'v1-Renamed', '3': 'v3-New' },
    });
  });

  it('send only the features edited since the read, and offer the save only while there are edits', async () => {
    const layer = await editableLayer();
    expect(hasUnsavedPostgisEdits(layer)).toBe(false);
    const [north, south] = layer.data.features;
    layer.data = { type: 'FeatureCollection', features: [{ ...north, properties: { name: 'Renamed' } }, south] };
    expect(hasUnsavedPostgisEdits(layer)).toBe(true);
    const sent = serve({
      '/postgis/write': () => [200, { inserted: 0, updated: 1, deleted: 0 }],
      '/postgis/read': () => [200, table([point(1, 'Renamed'), point(2, 'South')])],
    });
    const outcome = await saveEditsToPostgis(layer);
    expect(sent[0][1]).toMatchObject({
      geojson: { type: 'FeatureCollection', features: [layer.data.features[0]] },
      baseline_keys: [1, 2],
      unchanged_keys: [2],
    });
    expect(hasUnsavedPostgisEdits({ ...layer, ...outcome.change })).toBe(false);
  });

  it('say so when the save worked but the read after it did not', async () => {
    const layer = await editableLayer();
    serve({ '/postgis/write': () => [200, { inserted: 0, updated: 2, deleted: 0 }], '/postgis/read': () => [500, {}] });
    await expect(saveEditsToPostgis(layer)).rejects.toThrow(
      'Edits were saved to the table, but refreshing the layer failed. Reload the layer before saving again, or new features may be inserted twice.',
    );
  });

  it("pass on the server's refusal of a conflicting save", async () => {
    const layer = await editableLayer();
    serve({ '/postgis/write': () => [409, { detail: 'Feature 2 of public.parks was changed or removed.', rolled_back: true }] });
    await expect(saveEditsToPostgis(layer)).rejects.toThrow('Feature 2 of public.parks was changed or removed.');
  });

  it('need features to save', async () => {
    const layer = await editableLayer();
    layer.data = { type: 'FeatureCollection', features: [] };
    expect(await saveEditsToPostgis(layer)).toEqual({ message: 'This layer has no features to save.' });
  });

  it('need a server with the PostGIS runtime to list tables', async () => {
    serve({ '/postgis/status': () => [200, { available: false, message: 'no psycopg' }] });
    await expect(listEditableTables(CONNECTION)).rejects.toThrow(
      "The processing server does not have the PostGIS runtime (psycopg) installed. Install the quillmor-server 'postgis' extra to load editable layers.",
    );
  });

  it('preselect a table with a key and count distinct tables', () => {
    const tables = [
      { schema: 'public', table: 'logs', geometry_column: 'geom', geometry_type: 'POINT', srid: 4326, primary_key: null },
      { schema: 'public', table: 'parks', geometry_column: 'geom', geometry_type: 'POLYGON', srid: 3857, primary_key: 'id' },
      { schema: 'public', table: 'parks', geometry_column: 'centre', geometry_type: 'POINT', srid: 3857, primary_key: 'id' },
    ];
    expect(preselectedTable(tables)?.table).toBe('parks');
    expect(editableTablesStatus(tables)).toBe('Found 2 spatial tables.');
    expect(editableTablesStatus(tables.slice(0, 1))).toBe('Found 1 spatial table.');
    expect(editableTablesStatus([])).toBe('No spatial tables were found in this database.');
  });
});

describe('an editable PostGIS layer of a reopened project', () => {
  it('is editable again, through the connection this page holds for its label', async () => {
    const layer = await editableLayer();
    const [saved] = parseProject(projectText('Parks', [layer]), '/maps/Parks.quillmor').layers;
    const reopened = createLayer(saved.name, saved.data, { metadata: saved.metadata });
    expect(isEditablePostgisLayer(reopened)).toBe(true);
    expect(connectionOfLayer(reopened)).toBe(CONNECTION);
  });
});
