import type { LayerSpecification, Map as MapLibreMap, SourceSpecification } from 'maplibre-gl';
import type { UserLayer } from '../layers/model';
import { webTilesSource } from '../webTiles/webTiles';

// Features are drawn by one style layer per kind of geometry; tiled vector
// sources get that set for each of their source layers.
const KINDS = [
  {
    kind: 'fill',
    geometries: ['Polygon', 'MultiPolygon'],
    paint: (l: UserLayer) => ({ 'fill-color': l.color, 'fill-opacity': 0.45 * l.opacity }),
  },
  {
    kind: 'line',
    geometries: ['LineString', 'MultiLineString', 'Polygon', 'MultiPolygon'],
    paint: (l: UserLayer) => ({ 'line-color': l.color, 'line-width': 1.5, 'line-opacity': l.opacity }),
  },
  {
    kind: 'circle',
    geometries: ['Point', 'MultiPoint'],
    paint: (l: UserLayer) => ({
      'circle-color': l.color,
      'circle-radius': 5,
      'circle-opacity': l.opacity,
      'circle-stroke-color': '#ffffff',
      'circle-stroke-width': 1,
      'circle-stroke-opacity': l.opacity,
    }),
  },
] as const;

interface StyleLayer {
  id: string;
  spec: LayerSpecification;
  paint(layer: UserLayer): Record<string, unknown>;
}

const rasterPaint = (l: UserLayer) => ({ 'raster-opacity': l.opacity });

function sourceOf(layer: UserLayer): SourceSpecification {
  const display = layer.display;
  if (!display) return { type: 'geojson', data: layer.data };
  if (display.kind === 'image') return { type: 'image', url: display.url, coordinates: display.coordinates };
  if (display.kind === 'web-tiles') return webTilesSource(display);
  if (display.kind === 'vector-tiles') {
    const { url, tiles, bounds, minzoom, maxzoom } = display.source;
    return {
      type: 'vector',
      ...(url ? { url } : { tiles }),
      ...(bounds ? { bounds } : {}),
      ...(minzoom !== undefined ? { minzoom } : {}),
      ...(maxzoom !== undefined ? { maxzoom } : {}),
    } as SourceSpecification;
  }
  const { type, tiles, tileSize, minzoom, maxzoom, bounds } = display.source;
  return {
    type,
    tiles,
    ...(type === 'raster' ? { tileSize } : {}),
    ...(minzoom !== null ? { minzoom } : {}),
    ...(maxzoom !== null ? { maxzoom } : {}),
    ...(bounds ? { bounds } : {}),
  } as SourceSpecification;
}

function featureLayers(layer: UserLayer, sourceLayer?: string): StyleLayer[] {
  return KINDS.map(({ kind, geometries, paint }) => {
    const id = sourceLayer === undefined ? `${layer.id}:${kind}` : `${layer.id}:${kind}:${sourceLayer}`;
    return {
      id,
      paint,
      spec: {
        id,
        type: kind,
        source: layer.id,
        ...(sourceLayer === undefined ? {} : { 'source-layer': sourceLayer }),
        filter: ['match', ['geometry-type'], [...geometries], true, false],
        paint: paint(layer),
      } as LayerSpecification,
    };
  });
}

/** The style layers that draw one user layer, bottom first. */
export function styleLayersOf(layer: UserLayer): StyleLayer[] {
  const display = layer.display;
  if (display?.kind === 'vector-tiles') return display.source.sourceLayers.flatMap((name) => featureLayers(layer, name));
  const vectorTiles = display?.kind === 'mbtiles' && display.source.type === 'vector';
  if (display && !vectorTiles) {
    const id = `${layer.id}:raster`;
    return [{ id, paint: rasterPaint, spec: { id, type: 'raster', source: layer.id, paint: rasterPaint(layer) } }];
  }
  if (vectorTiles) return display.source.sourceLayers.flatMap((name) => featureLayers(layer, name));
  return featureLayers(layer);
}

// The map library checks each added source and layer against a copy of the
// whole style it builds anew after every change, so adding n layers through
// it takes time in n². The specs here are built from checked values (a
// project's colours and opacities are checked as it is read), so they are
// added without that check; the updates that follow mark the map for drawing.
const UNCHECKED = { validate: false };

function addLayer(map: MapLibreMap, layer: UserLayer): void {
  map.style.addSource(layer.id, sourceOf(layer), UNCHECKED);
  for (const { spec } of styleLayersOf(layer)) map.style.addLayer(spec, undefined, UNCHECKED);
}

function removeLayer(map: MapLibreMap, layer: UserLayer): void {
  for (const { id } of styleLayersOf(layer)) map.removeLayer(id);
  map.removeSource(layer.id);
}

function updateLayer(map: MapLibreMap, layer: UserLayer): void {
  for (const { id, paint } of styleLayersOf(layer)) {
    map.setLayoutProperty(id, 'visibility', layer.visible ? 'visible' : 'none');
    for (const [name, value] of Object.entries(paint(layer))) map.setPaintProperty(id, name, value);
  }
}

// Tiled vector layers and service layers come with their extent: the map shows it when they are added.
function fitToNewLayer(map: MapLibreMap, layer: UserLayer): void {
  const display = layer.display;
  const bounds = display?.kind === 'vector-tiles' ? display.source.bounds : display?.kind === 'web-tiles' ? display.bounds : undefined;
  if (!bounds) return;
  const [west, south, east, north] = bounds;
  if (![west, south, east, north].every(Number.isFinite) || west > east || south > north) return;
  map.fitBounds([west, Math.max(south, -85), east, Math.min(north, 85)], { padding: 40, maxZoom: 16, animate: false });
}

/**
 * The indices of `values` that form a longest strictly increasing run of
 * them (not necessarily adjacent), found in n log n.
 */
export function longestIncreasing(values: readonly number[]): Set<number> {
  const tails: number[] = []; // index of the smallest tail of each run length
  const previous: number[] = new Array<number>(values.length).fill(-1);
  for (let i = 0; i < values.length; i++) {
    let low = 0;
    let high = tails.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (values[tails[middle]] < values[i]) low = middle + 1;
      else high = middle;
    }
    if (low > 0) previous[i] = tails[low - 1];
    tails[low] = i;
  }
  const kept = new Set<number>();
  for (let i = tails.length ? tails[tails.length - 1] : -1; i >= 0; i = previous[i]) kept.add(i);
  return kept;
}

/**
 * Puts the style layers `wanted` (bottom first) in that order with the fewest
 * moves: those already in order among themselves stay, each other one goes
 * right below the layer that must be above it. A move costs time in the
 * number of style layers, so moving every layer on every change took time
 * in n² for each change of the list.
 */
function orderStyleLayers(map: MapLibreMap, wanted: readonly string[]): void {
  const position = new Map<string, number>();
  for (const id of map.getLayersOrder()) position.set(id, position.size);
  const kept = longestIncreasing(wanted.map((id) => position.get(id) ?? -1));
  let above: string | undefined;
  for (let i = wanted.length - 1; i >= 0; i--) {
    if (!kept.has(i)) map.moveLayer(wanted[i], above);
    above = wanted[i];
  }
}

/** Keeps the map's style layers in step with the layer list (top of the map first). */
export function createLayerSync(map: MapLibreMap): (layers: UserLayer[]) => void {
  const shown = new Map<string, UserLayer>();
  return (layers) => {
    const wanted = new Set(layers.map((l) => l.id));
    for (const [id, layer] of shown) {
      if (!wanted.has(id)) {
        removeLayer(map, layer);
        shown.delete(id);
      }
    }
    const added: UserLayer[] = [];
    // Bottom first: a new layer is added on top of those below it, so a list
    // shown for the first time is already in order.
    const bottomFirst = [...layers].reverse();
    for (const layer of bottomFirst) {
      const before = shown.get(layer.id);
      // The list is changed by replacing a layer's object: the same object is the same layer.
      if (before === layer) continue;
      // Features saved or reloaded from the source replace the drawn data.
      if (before && !layer.display && before.data !== layer.data) {
        (map.getSource(layer.id) as { setData?(data: unknown): void } | undefined)?.setData?.(layer.data);
      }
      // A picture drawn again from its source (a reopened project's raster) replaces the one shown, in place.
      if (before && before.display !== layer.display) {
        removeLayer(map, before);
        addLayer(map, layer);
      }
      if (!before) {
        addLayer(map, layer);
        added.push(layer);
      }
      shown.set(layer.id, layer);
      updateLayer(map, layer);
    }
    // In list order, as before: the last fit, the lowest new layer's, is the one shown.
    for (const layer of added.reverse()) fitToNewLayer(map, layer);
    orderStyleLayers(
      map,
      bottomFirst.flatMap((layer) => styleLayersOf(layer).map(({ id }) => id)),
    );
  };
}
