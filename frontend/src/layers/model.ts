import type { FeatureCollection } from 'geojson';

export type LonLatBounds = [west: number, south: number, east: number, north: number];

/** A tile set read through the page's "quillmor-mbtiles" tile protocol. */
export interface MbtilesDisplay {
  kind: 'mbtiles';
  source: {
    type: 'vector' | 'raster';
    tiles: string[];
    tileSize: number;
    minzoom: number | null;
    maxzoom: number | null;
    bounds: LonLatBounds | null;
    sourceLayers: string[];
  };
  metadata: Record<string, unknown>;
}

/** A picture placed on the map by its four corners (top left, top right, bottom right, bottom left). */
export interface ImageDisplay {
  kind: 'image';
  url: string;
  coordinates: [[number, number], [number, number], [number, number], [number, number]];
}

/** Raster tiles of a web service: an XYZ template or a WMS GetMap address. */
export interface WebTilesDisplay {
  kind: 'web-tiles';
  tiles: string[];
  tileSize: number;
  scheme?: 'xyz' | 'tms';
  minzoom?: number;
  maxzoom?: number;
  attribution?: string;
  /** The address the user gave, and the template it resolved to when they differ. */
  address: string;
  resolved?: string;
  /** The extent the service gives, which the map shows when the layer is added. */
  bounds?: LonLatBounds;
  /** For a layer of a WMS service: what identify and the legend ask it. */
  wms?: WmsLayerInfo;
}

/** A WMS layer as identify (GetFeatureInfo) and the legend need it. */
export interface WmsLayerInfo {
  serviceUrl: string;
  version: '1.3.0' | '1.1.1';
  layers: string;
  crs: string;
  /** The GetFeatureInfo format, when the layer answers identify requests. */
  infoFormat?: string;
  legendUrl?: string;
}

/**
 * Vector tiles read by the map straight from a tile server or rendered by the
 * database (PostGIS tiles): from a TileJSON address (`url`) or from tile
 * address templates (`tiles`). Each source layer is drawn in the layer's colour.
 */
export interface VectorTilesDisplay {
  kind: 'vector-tiles';
  source: {
    type: 'vector';
    url?: string;
    tiles?: string[];
    sourceLayer: string;
    sourceLayers: string[];
    bounds?: LonLatBounds;
    minzoom?: number;
    maxzoom?: number;
  };
  metadata: Record<string, unknown>;
}

/** How a layer is drawn when it is not drawn from its features. */
export type LayerDisplay = MbtilesDisplay | ImageDisplay | WebTilesDisplay | VectorTilesDisplay;

/** A layer the user added. Lists of layers are ordered top of the map first. */
export interface UserLayer {
  id: string;
  name: string;
  /** The layer's features; empty for layers drawn from a display. */
  data: FeatureCollection;
  color: string;
  visible: boolean;
  /** 0 to 1. */
  opacity: number;
  display?: LayerDisplay;
  /** The local file the layer was read from, when there is one. */
  sourcePath?: string;
  /** What the layer's source records about it (an editable PostGIS table's key and baseline, …). */
  metadata?: Record<string, unknown> & { sourceKind?: string };
  /** The features as last read from or saved to the source file: other features are changes to save. */
  savedData?: FeatureCollection;
  /** Why the layer could not be read again from its source file (shown on the layer). */
  sourceProblem?: string;
  /** The user must choose the layer's file again before it is drawn (a GeoTIFF of a reopened project). */
  chooseSourceAgain?: boolean;
  /**
   * The layer's file reads otherwise than when the project was saved, which
   * kept its features: the file's reading now, which the person may take.
   */
  fileReadsOtherwise?: { data: FeatureCollection; companions: Record<string, string> | null };
  /**
   * Of a layer opened holding edits not in its file, until the file is read
   * again: the digest of the features the file read as when the edits were
   * made, as the project kept it ('' when it kept none).
   */
  sourceDigest?: string;
}

export type LayerExtras = Pick<UserLayer, 'display' | 'sourcePath' | 'metadata' | 'savedData'>;

/** Whether the layer holds edits not yet saved to its source file. */
export const holdsEditsNotInSource = (layer: Pick<UserLayer, 'data' | 'savedData'>): boolean =>
  !!layer.savedData && layer.data !== layer.savedData;

/** What a form that adds data is given: where its new layer goes. */
export interface SourceFormProps {
  onAdd(name: string, data: FeatureCollection, extras?: LayerExtras): void;
}

/** The metadata kind of a layer fetched from a WCS service; `coverageUrl` holds its GetCoverage request. */
export const WCS_COVERAGE_KIND = 'wcs-coverage';

/** Whether the layer shows its own pictures (raster tiles, images) rather than features in its colour. */
export function drawnInOwnColours(layer: Pick<UserLayer, 'display'>): boolean {
  const display = layer.display;
  if (!display) return false;
  if (display.kind === 'vector-tiles') return false;
  return display.kind !== 'mbtiles' || display.source.type === 'raster';
}

export const NO_FEATURES: FeatureCollection = { type: 'FeatureCollection', features: [] };

const PALETTE = ['#2f8f85', '#d9643a', '#5b6cc9', '#c9a227', '#a8488f', '#3f8f3a'];
let created = 0;

export function createLayer(name: string, data: FeatureCollection, extras: LayerExtras = {}): UserLayer {
  const color = PALETTE[created % PALETTE.length];
  created += 1;
  const layer: UserLayer = { id: `layer-${created}`, name, data, color, visible: true, opacity: 1, ...extras };
  if (extras.sourcePath && !extras.display) layer.savedData = data;
  return layer;
}

/** `name`, or when a layer in `list` already has it, `name (2)`, `name (3)` and so on: two layers never share a name. */
export function uniqueLayerName(name: string, list: readonly UserLayer[]): string {
  const taken = new Set(list.map((layer) => layer.name));
  if (!taken.has(name)) return name;
  let n = 2;
  while (taken.has(`${name} (${n})`)) n += 1;
  return `${name} (${n})`;
}

/** The list with `layer` added on top, renamed when its name is taken. */
export function withLayerOnTop(list: UserLayer[], layer: UserLayer): UserLayer[] {
  const name = uniqueLayerName(layer.name, list);
  return [name === layer.name ? layer : { ...layer, name }, ...list];
}

export function updateLayer(layers: UserLayer[], id: string, change: Partial<Omit<UserLayer, 'id'>>): UserLayer[] {
  return layers.map((layer) => (layer.id === id ? { ...layer, ...change } : layer));
}

export function removeLayer(layers: UserLayer[], id: string): UserLayer[] {
  return layers.filter((layer) => layer.id !== id);
}

/** Moves a layer one place up (-1, towards the top of the map) or down (+1). */
export function moveLayer(layers: UserLayer[], id: string, step: -1 | 1): UserLayer[] {
  const from = layers.findIndex((layer) => layer.id === id);
  const to = from + step;
  if (from < 0 || to < 0 || to >= layers.length) return layers;
  const next = [...layers];
  [next[from], next[to]] = [next[to], next[from]];
  return next;
}
