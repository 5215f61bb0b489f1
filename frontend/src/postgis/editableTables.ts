// Editable PostGIS layers: tables read through the processing server into
// GeoJSON layers, and their edits saved back in one transaction. The full
// connection string of a layer stays in this page's memory, keyed by the
// layer's own key; the layer carries only the connection's label.

import type { Feature, FeatureCollection } from 'geojson';
import type { LayerExtras, UserLayer } from '../layers/model';
import { startProcessingServerTolerant } from '../processingServer/lifecycle';
import {
  fetchPostgisStatus,
  listPostgisTables,
  readPostgisTable,
  writePostgisTable,
  type PostgisTableInfo,
  type TableRead,
} from '../processingServer/client';
import { connectionLabel } from '../credentials/connectionLabel';
import { savedConnectionList } from './connections';

export const POSTGIS_TABLE_KIND = 'postgis-table';
const NO_RUNTIME =
  "The processing server does not have the PostGIS runtime (psycopg) installed. Install the quillmor-server 'postgis' extra to load editable layers.";
const NO_CONNECTION = 'No PostgreSQL connection is available for this layer. Reconnect in Add data > PostgreSQL, then try again.';
const REFRESH_FAILED =
  'Edits were saved to the table, but refreshing the layer failed. Reload the layer before saving again, or new features may be inserted twice.';

/** What an editable PostGIS layer records about its table. */
export type PostgisTableMetadata = {
  sourceKind: typeof POSTGIS_TABLE_KIND;
  featureCount: number;
  postgisSchema: string;
  postgisTable: string;
  postgisPrimaryKey: string | null;
  postgisGeometryColumn: string;
  postgisSrid: number;
  postgisConnectionLabel: string;
  postgisBaselineKeys: (string | number)[];
  /** Each read row's version (by key): a save never writes over a row whose version changed since. */
  postgisRowVersions: Record<string, string>;
  /** The key under which this page holds the layer's connection string. */
  postgisConnectionKey: string;
};

const connections = new Map<string, string>();
let keys = 0;

/** Lists a database's spatial tables through the processing server (started first, tolerantly). */
export async function listEditableTables(connection: string): Promise<PostgisTableInfo[]> {
  await startProcessingServerTolerant();
  const status = await fetchPostgisStatus();
  if (!status.available) throw new Error(NO_RUNTIME);
  return listPostgisTables(connection);
}

/** The table a person may pick first: the requested one when it has a key, else the first with a key. */
export function preselectedTable(tables: PostgisTableInfo[], requested?: string): PostgisTableInfo | undefined {
  const keyed = tables.filter((t) => t.primary_key);
  return keyed.find((t) => `${t.schema}.${t.table}` === requested) ?? keyed[0];
}

export function editableTablesStatus(tables: PostgisTableInfo[]): string {
  const count = new Set(tables.map((t) => JSON.stringify([t.schema, t.table]))).size;
  if (count === 0) return 'No spatial tables were found in this database.';
  return count === 1 ? 'Found 1 spatial table.' : `Found ${count} spatial tables.`;
}

function baselineOf(read: TableRead): (string | number)[] {
  return read.geojson.features.map((f) => f.id).filter((id): id is string | number => id !== undefined && id !== null);
}

/** Reads the table into a new layer's features and extras; the connection is held for the layer. */
export async function readEditableLayer(
  connection: string,
  table: Pick<PostgisTableInfo, 'schema' | 'table' | 'geometry_column'>,
): Promise<{ data: FeatureCollection; extras: LayerExtras }> {
  const read = await readPostgisTable({ connection, schema_name: table.schema, table: table.table, geometry_column: table.geometry_column });
  keys += 1;
  const key = `postgis-edit-${keys}`;
  connections.set(key, connection);
  const metadata: PostgisTableMetadata = {
    sourceKind: POSTGIS_TABLE_KIND,
    featureCount: read.feature_count,
    postgisSchema: read.schema,
    postgisTable: read.table,
    postgisPrimaryKey: read.primary_key,
    postgisGeometryColumn: read.geometry_column,
    postgisSrid: read.srid,
    postgisConnectionLabel: connectionLabel(connection),
    postgisBaselineKeys: baselineOf(read),
    postgisRowVersions: read.row_versions ?? {},
    postgisConnectionKey: key,
  };
  return { data: read.geojson, extras: { metadata, savedData: read.geojson } };
}

export function isEditablePostgisLayer(layer: UserLayer): boolean {
  return layer.metadata?.sourceKind === POSTGIS_TABLE_KIND;
}

function metadataOf(layer: UserLayer): PostgisTableMetadata | undefined {
  return isEditablePostgisLayer(layer) ? (layer.metadata as PostgisTableMetadata) : undefined;
}

/** The layer's connection: the one held for it, else the one saved connection with its label. */
export function connectionOfLayer(layer: UserLayer): string | null {
  const metadata = metadataOf(layer);
  if (!metadata) return null;
  const held = connections.get(metadata.postgisConnectionKey);
  if (held) return held;
  // A layer of a reopened project has no key here: the one string with its
  // label that this page holds, else the one saved connection with it.
  const byLabel = (strings: Iterable<string>) => [...new Set(strings)].filter((c) => connectionLabel(c) === metadata.postgisConnectionLabel);
  const heldByLabel = byLabel(connections.values());
  if (heldByLabel.length === 1) return heldByLabel[0];
  const saved = byLabel(savedConnectionList());
  return saved.length === 1 ? saved[0] : null;
}

/** Forgets the connection held for a removed layer. */
export function forgetLayerConnection(layer: UserLayer): void {
  const key = metadataOf(layer)?.postgisConnectionKey;
  if (key) connections.delete(key);
}

/** Whether the layer's features differ from the table's as last read or saved. */
export function hasUnsavedPostgisEdits(layer: UserLayer): boolean {
  return isEditablePostgisLayer(layer) && layer.data !== layer.savedData;
}

/**
 * The features to write and the keys of those kept as read. A feature is
 * unchanged while it is the very object that was read (edits replace a
 * feature's object); without a record of the read every feature is written,
 * and the row versions still keep the save from writing over others' changes.
 */
function editsOf(layer: UserLayer): { features: Feature[]; unchanged: (string | number)[] } {
  const read = new Set(layer.savedData?.features ?? []);
  const features: Feature[] = [];
  const unchanged: (string | number)[] = [];
  for (const feature of layer.data.features) {
    if (read.has(feature) && feature.id !== undefined && feature.id !== null) unchanged.push(feature.id);
    else features.push(feature);
  }
  return { features, unchanged };
}

export interface SaveOutcome {
  message: string;
  warning?: string;
  /** The layer as read back after the save. */
  change?: Pick<UserLayer, 'data' | 'metadata' | 'savedData'>;
}

/** "Save edits to PostGIS table": writes the layer's features, then reads the table again. */
export async function saveEditsToPostgis(layer: UserLayer): Promise<SaveOutcome> {
  const metadata = metadataOf(layer);
  if (!metadata) throw new Error(NO_CONNECTION);
  if (!layer.data.features.length) return { message: 'This layer has no features to save.' };
  const connection = connectionOfLayer(layer);
  if (!connection) throw new Error(NO_CONNECTION);
  const table = {
    connection,
    schema_name: metadata.postgisSchema || 'public',
    table: metadata.postgisTable,
    geometry_column: metadata.postgisGeometryColumn,
  };
  const edits = editsOf(layer);
  const written = await writePostgisTable({
    ...table,
    geojson: { type: 'FeatureCollection', features: edits.features },
    baseline_keys: metadata.postgisBaselineKeys,
    capabilities: { query: true, create: true, update: true, delete: true, export: true },
    unchanged_keys: edits.unchanged,
    row_versions: metadata.postgisRowVersions ?? {},
  });
  let read: TableRead;
  try {
    read = await readPostgisTable({ ...table, excluded_fields: [] });
  } catch {
    throw new Error(REFRESH_FAILED);
  }
  const name = `${table.schema_name}.${table.table}`;
  const outcome: SaveOutcome = {
    message: `Saved to ${name}: ${written.inserted} inserted, ${written.updated} updated, ${written.deleted} deleted.`,
    change: {
      data: read.geojson,
      savedData: read.geojson,
      metadata: {
        ...metadata,
        featureCount: read.feature_count,
        postgisBaselineKeys: baselineOf(read),
        postgisRowVersions: read.row_versions ?? {},
      },
    },
  };
  if (written.skipped_fields?.length)
    outcome.warning = `Fields without a matching table column were not saved: ${written.skipped_fields.join(', ')}.`;
  return outcome;
}
