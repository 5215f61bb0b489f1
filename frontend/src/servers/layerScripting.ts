// The layer list's part of the scripting interface, and the command relay
// that the application window keeps open to the notebook server.
import type { FeatureCollection, Position } from 'geojson';
import { useEffect, useRef } from 'preact/hooks';
import { parseGeoJson } from '../localData/geojsonFile';
import { createLayer, removeLayer, updateLayer, withLayerOnTop, type UserLayer } from '../layers/model';
import { startJupyterRelay } from './jupyterRelay';
import { fitMapTo } from './mapScripting';
import { emitScriptingEvent, numberParam, registerScriptingMethods, textParam, type ScriptingParams } from './scripting';

type Bounds = [number, number, number, number];

// Widens `box` [west, south, east, north] by every finite position in a
// geometry's nested coordinate arrays, without gathering them: a file of a
// million points has no call or array that grows with it.
function widen(value: unknown, box: Bounds): void {
  if (!Array.isArray(value)) return;
  if (typeof value[0] === 'number' && typeof value[1] === 'number') {
    const [lon, lat] = value as Position;
    if (!Number.isFinite(lon) || !Number.isFinite(lat)) return;
    box[0] = Math.min(box[0], lon);
    box[1] = Math.min(box[1], lat);
    box[2] = Math.max(box[2], lon);
    box[3] = Math.max(box[3], lat);
  } else {
    for (const inner of value) widen(inner, box);
  }
}

/** The extent of a layer's features or of its tiles, when it has one. */
export function layerBounds(layer: UserLayer): Bounds | null {
  const display = layer.display;
  if (display?.kind === 'vector-tiles') return display.source.bounds ?? null;
  if (display?.kind === 'mbtiles') return display.source.bounds;
  if (display?.kind === 'web-tiles') return display.bounds ?? null;
  const box: Bounds = [Infinity, Infinity, -Infinity, -Infinity];
  if (display?.kind === 'image') widen(display.coordinates, box);
  for (const feature of layer.data.features) {
    const geometry = feature.geometry;
    if (!geometry) continue;
    if (geometry.type === 'GeometryCollection') geometry.geometries.forEach((g) => 'coordinates' in g && widen(g.coordinates, box));
    else widen(geometry.coordinates, box);
  }
  return box[0] <= box[2] && box[1] <= box[3] ? box : null;
}

type SetLayers = (change: (layers: UserLayer[]) => UserLayer[]) => void;

function layerMethods(current: () => UserLayer[], setLayers: SetLayers) {
  const find = (params: ScriptingParams) => {
    const id = textParam(params, 'layerId');
    const layer = current().find((l) => l.id === id);
    if (!layer) throw new Error(`No layer has the id "${id}".`);
    return layer;
  };
  return {
    listLayers: () =>
      current().map((l) => ({ id: l.id, name: l.name, visible: l.visible, opacity: l.opacity, kind: l.display?.kind ?? 'features' })),
    getLayerFeatures: (params: ScriptingParams): FeatureCollection => find(params).data,
    addGeoJsonLayer: (params: ScriptingParams) => {
      const data = parseGeoJson(JSON.stringify(params.data ?? null));
      const name = typeof params.name === 'string' && params.name.trim() ? params.name.trim() : 'Notebook layer';
      const layer = createLayer(name, data);
      setLayers((list) => withLayerOnTop(list, layer));
      return { id: layer.id };
    },
    removeLayer: (params: ScriptingParams) => {
      const { id } = find(params);
      setLayers((list) => removeLayer(list, id));
      return null;
    },
    setVisibility: (params: ScriptingParams) => {
      const { id } = find(params);
      if (typeof params.visible !== 'boolean') throw new Error('"visible" must be true or false.');
      const visible = params.visible;
      setLayers((list) => updateLayer(list, id, { visible }));
      return null;
    },
    setOpacity: (params: ScriptingParams) => {
      const { id } = find(params);
      const opacity = numberParam(params, 'opacity');
      if (opacity < 0 || opacity > 1) throw new Error('"opacity" must be between 0 and 1.');
      setLayers((list) => updateLayer(list, id, { opacity }));
      return null;
    },
    zoomToLayer: (params: ScriptingParams) => {
      const bounds = layerBounds(find(params));
      if (!bounds) throw new Error('The layer has no extent to zoom to.');
      fitMapTo(bounds);
      return null;
    },
  };
}

/**
 * Lets notebooks drive the layer list: registers the layer methods, tells
 * the notebook frame when the list of layer ids changes, and runs the
 * notebook server's command relay for as long as the application does.
 */
export function useScriptingHost(layers: UserLayer[], setLayers: SetLayers): void {
  const latest = useRef(layers);
  latest.current = layers;
  useEffect(() => {
    const unregister = registerScriptingMethods('layers', layerMethods(() => latest.current, setLayers));
    const stopRelay = startJupyterRelay();
    return () => {
      unregister();
      stopRelay();
    };
  }, [setLayers]);

  const ids = layers.map((l) => l.id).join('\n');
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    emitScriptingEvent('layer-change', { layerIds: ids ? ids.split('\n') : [] });
  }, [ids]);
}
