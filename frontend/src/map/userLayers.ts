import type { LayerSpecification, Map as MapLibreMap } from 'maplibre-gl';
import type { UserLayer } from '../layers/model';

// Each user layer is drawn by one style layer per kind of geometry.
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

const styleLayerId = (id: string, kind: string) => `${id}:${kind}`;

function addLayer(map: MapLibreMap, layer: UserLayer): void {
  map.addSource(layer.id, { type: 'geojson', data: layer.data });
  for (const { kind, geometries, paint } of KINDS) {
    map.addLayer({
      id: styleLayerId(layer.id, kind),
      type: kind,
      source: layer.id,
      filter: ['match', ['geometry-type'], [...geometries], true, false],
      paint: paint(layer),
    } as LayerSpecification);
  }
}

function removeLayer(map: MapLibreMap, id: string): void {
  for (const { kind } of KINDS) map.removeLayer(styleLayerId(id, kind));
  map.removeSource(id);
}

function updateLayer(map: MapLibreMap, layer: UserLayer): void {
  for (const { kind, paint } of KINDS) {
    const id = styleLayerId(layer.id, kind);
    map.setLayoutProperty(id, 'visibility', layer.visible ? 'visible' : 'none');
    for (const [name, value] of Object.entries(paint(layer))) map.setPaintProperty(id, name, value);
  }
}

/** Keeps the map's style layers in step with the layer list (top of the map first). */
export function createLayerSync(map: MapLibreMap): (layers: UserLayer[]) => void {
  const shown = new Set<string>();
  return (layers) => {
    const wanted = new Set(layers.map((l) => l.id));
    for (const id of shown) {
      if (!wanted.has(id)) {
        removeLayer(map, id);
        shown.delete(id);
      }
    }
    for (const layer of layers) {
      if (!shown.has(layer.id)) addLayer(map, layer);
      shown.add(layer.id);
      updateLayer(map, layer);
    }
    // Raising each layer from the bottom of the list up leaves the first one on top.
    for (const layer of [...layers].reverse()) {
      for (const { kind } of KINDS) map.moveLayer(styleLayerId(layer.id, kind));
    }
  };
}
