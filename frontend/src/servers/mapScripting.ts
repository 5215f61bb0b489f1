// The map's part of the scripting interface: the view, and the clicks that
// the notebook frame hears about.
import type { Map as MapLibreMap, MapMouseEvent } from 'maplibre-gl';
import {
  boundsParam,
  emitScriptingEvent,
  lngLatParam,
  optionalNumber,
  registerScriptingMethods,
  type ScriptingParams,
} from './scripting';

let fitter: ((bounds: [number, number, number, number]) => void) | null = null;

/** Fits the workspace map to the bounds, when there is a map. */
export function fitMapTo(bounds: [number, number, number, number]): void {
  if (!fitter) throw new Error('The map is not ready.');
  fitter(bounds);
}

function centre(map: MapLibreMap): [number, number] {
  const { lng, lat } = map.getCenter();
  return [lng, lat];
}

/** Registers the map's methods and click events; the answer undoes it. */
export function attachMapScripting(map: MapLibreMap): () => void {
  const fit = (bounds: [number, number, number, number], padding = 40, maxZoom = 18) =>
    map.fitBounds(bounds, { padding, maxZoom, animate: false });
  // A layer's extent may reach the poles, which Web Mercator cannot show; a
  // layer of one point is shown at street level, not at the deepest zoom.
  fitter = ([west, south, east, north]) => fit([west, Math.max(south, -85), east, Math.min(north, 85)], 40, 16);
  const unregister = registerScriptingMethods('map', {
    getView: () => ({ center: centre(map), zoom: map.getZoom(), bearing: map.getBearing(), pitch: map.getPitch() }),
    getCenter: () => centre(map),
    getBounds: () => map.getBounds().toArray().flat(),
    flyTo: (params: ScriptingParams) => {
      map.flyTo({ center: lngLatParam(params, 'center'), zoom: optionalNumber(params, 'zoom') ?? map.getZoom() });
      return null;
    },
    fitBounds: (params: ScriptingParams) => {
      fit(boundsParam(params, 'bounds'), optionalNumber(params, 'padding'));
      return null;
    },
    setView: (params: ScriptingParams) => {
      map.jumpTo({
        ...(params.center !== undefined ? { center: lngLatParam(params, 'center') } : {}),
        zoom: optionalNumber(params, 'zoom'),
        bearing: optionalNumber(params, 'bearing'),
        pitch: optionalNumber(params, 'pitch'),
      });
      return null;
    },
  });
  const click = (event: MapMouseEvent) => {
    const features = map.queryRenderedFeatures(event.point).map((feature) => ({
      type: 'Feature',
      layerId: feature.source,
      id: feature.id ?? null,
      properties: feature.properties,
      geometry: feature.geometry,
    }));
    emitScriptingEvent('click', { lngLat: [event.lngLat.lng, event.lngLat.lat], features });
  };
  map.on('click', click);
  return () => {
    map.off('click', click);
    unregister();
    fitter = null;
  };
}
