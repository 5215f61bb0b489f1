// What the page reads from a running Martin server: its catalogue of tile
// sources and a source's TileJSON, and the map layer made from them.
import type { LonLatBounds, VectorTilesDisplay } from '../layers/model';
import type { MartinServer } from '../native/martin';

export interface MartinSource {
  id: string;
  name: string;
  contentType: string;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

/** The vector-tile sources of a catalogue answer, sorted by name. */
export function vectorSourcesOf(catalog: unknown): MartinSource[] {
  const tiles = isObject(catalog) && isObject(catalog.tiles) ? catalog.tiles : {};
  const sources: MartinSource[] = [];
  for (const [id, entry] of Object.entries(tiles)) {
    const details = isObject(entry) ? entry : {};
    const contentType = text(details.contentType) || text(details.content_type);
    const type = contentType.toLowerCase();
    if (!type.includes('protobuf') && !type.includes('mapbox-vector-tile')) continue;
    sources.push({ id, name: text(details.name).trim() || id, contentType });
  }
  return sources.sort((a, b) => a.name.localeCompare(b.name));
}

async function getJson(url: string, what: string): Promise<unknown> {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`Martin ${what} request failed with status ${response.status}.`);
  return response.json();
}

export async function readMartinCatalog(server: MartinServer): Promise<MartinSource[]> {
  return vectorSourcesOf(await getJson(`${server.baseUrl}/catalog`, 'catalog'));
}

export function tileJsonUrl(server: MartinServer, sourceId: string): string {
  return `${server.baseUrl}/${encodeURIComponent(sourceId)}`;
}

export function readTileJson(server: MartinServer, sourceId: string): Promise<unknown> {
  return getJson(tileJsonUrl(server, sourceId), 'TileJSON');
}

function numberOr(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}

function boundsOf(value: unknown): LonLatBounds | undefined {
  if (!Array.isArray(value) || value.length !== 4 || !value.every((n) => typeof n === 'number' && Number.isFinite(n)))
    return undefined;
  return value as LonLatBounds;
}

/** The Martin layer for one source, or the reason it cannot be added. */
export function martinLayer(
  server: MartinServer,
  source: MartinSource,
  tileJson: unknown,
  typedName: string,
): { name: string; display: VectorTilesDisplay } {
  const json = isObject(tileJson) ? tileJson : {};
  const declared = Array.isArray(json.vector_layers)
    ? json.vector_layers
    : Array.isArray(json.vectorLayers)
      ? json.vectorLayers
      : [];
  const ids = declared.map((layer) => (isObject(layer) ? text(layer.id) : ''));
  if (!ids[0]) throw new Error('The selected Martin source has no vector layers.');
  const sourceLayers = ids.filter(Boolean);
  const url = tileJsonUrl(server, source.id);
  const bounds = boundsOf(json.bounds);
  const minzoom = numberOr(json.minzoom);
  const maxzoom = numberOr(json.maxzoom);
  const display: VectorTilesDisplay = {
    kind: 'vector-tiles',
    source: {
      type: 'vector',
      url,
      sourceLayer: sourceLayers[0],
      sourceLayers,
      ...(bounds ? { bounds } : {}),
      ...(minzoom !== undefined ? { minzoom } : {}),
      ...(maxzoom !== undefined ? { maxzoom } : {}),
    },
    metadata: {
      bounds: bounds ?? null,
      center: json.center ?? null,
      maxzoom: maxzoom ?? null,
      minzoom: minzoom ?? null,
      martinPort: server.port,
      martinSourceId: source.id,
      sourceKind: 'martin-postgis',
      sourceLayers,
      tilejsonUrl: url,
    },
  };
  const name = typedName.trim() || text(json.name).trim() || source.name || source.id;
  return { name, display };
}
