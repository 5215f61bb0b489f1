import { startViewFromAddress } from '../deepLinks/geoLink';
import { followMapViewRequests, takeStartView } from '../deepLinks/mapViewRequests';
import type { MapViewState } from '../layers/mapView';
import type { UserLayer } from '../layers/model';
import { basemapStyle } from './basemap';
import maplibregl from '../maplibre/maplibre';
import { registerMbtilesProtocol } from '../mbtiles/tileProtocol';
import { attachMapScripting } from '../servers/mapScripting';
import { registerPostgisProtocol } from '../postgis/tileProtocol';
import { registerTileProtocols } from '../webTiles/tileProtocols';
import { attachIdentify } from './identifyPopup';
import { attachTileErrorNotice } from './tileErrors';
import { createLayerSync } from './userLayers';

export interface WorkspaceMap {
  showLayers(layers: UserLayer[]): void;
  view(): MapViewState;
  setView(view: Partial<MapViewState>): void;
  remove(): void;
}

/**
 * The system web view can keep showing the WebGL frame before the last one
 * until something draws again, so the tile that arrived last stayed blank
 * until the map moved. One more frame once the map settles after new tile
 * data shows it; the frame after that finds nothing new and stops.
 */
function drawOnceMoreWhenSettled(map: maplibregl.Map): void {
  let fresh = false;
  map.on('sourcedata', (event) => {
    if (event.tile) fresh = true;
  });
  map.on('idle', () => {
    if (!fresh) return;
    fresh = false;
    map.triggerRepaint();
  });
}

/**
 * Marks the map's container with whether the map has settled: "false" from
 * the next drawn frame, "true" once maplibre reports it idle (no tiles
 * loading, no transition), with the settled view beside it. Tests wait for
 * it before reading pixels.
 */
function markIdleState(map: maplibregl.Map, container: HTMLElement): void {
  map.on('render', () => {
    if (container.dataset.mapIdle !== 'false') container.dataset.mapIdle = 'false';
  });
  map.on('idle', () => {
    const { lng, lat } = map.getCenter();
    container.dataset.mapView = JSON.stringify({ center: [lng, lat], zoom: map.getZoom() });
    container.dataset.mapIdle = 'true';
  });
}

/** Creates the workspace map and resolves once its style has loaded. */
export function createWorkspaceMap(container: HTMLElement): Promise<WorkspaceMap> {
  // Registered before the first layer, so layers restored with the workspace load too.
  registerMbtilesProtocol(maplibregl);
  registerTileProtocols(maplibregl);
  registerPostgisProtocol(maplibregl);
  // A coordinate link of the launch wins over a view in the page address.
  const view = takeStartView() ?? startViewFromAddress(window.location.search) ?? { center: [10, 25], zoom: 1.4 };
  const map = new maplibregl.Map({
    container,
    style: basemapStyle(),
    center: view.center,
    zoom: view.zoom,
    attributionControl: { compact: true, customAttribution: 'Natural Earth' },
  });
  map.addControl(new maplibregl.NavigationControl(), 'top-right');
  drawOnceMoreWhenSettled(map);
  markIdleState(map, container);

  return new Promise((resolve, reject) => {
    const failed = (event: { error?: Error }) => {
      map.remove();
      reject(event.error ?? new Error('The map style could not be loaded.'));
    };
    map.once('error', failed);
    map.once('load', () => {
      map.off('error', failed);
      const detachScripting = attachMapScripting(map);
      const stopFollowing = followMapViewRequests((next) => map.jumpTo(next));
      const sync = createLayerSync(map);
      let shown: UserLayer[] = [];
      const detachIdentify = attachIdentify(map, () => shown);
      const detachTileErrors = attachTileErrorNotice(map, () => shown);
      resolve({
        showLayers: (layers) => {
          shown = layers;
          sync(layers);
        },
        view: () => ({
          center: map.getCenter().toArray() as [number, number],
          zoom: map.getZoom(),
          bearing: map.getBearing(),
          pitch: map.getPitch(),
        }),
        setView: (view) => map.jumpTo(view),
        remove: () => {
          detachScripting();
          stopFollowing();
          detachIdentify();
          detachTileErrors();
          map.remove();
        },
      });
    });
  });
}
