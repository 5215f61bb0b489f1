// Clicking the map asks the visible WMS layers that answer identify requests
// what lies there, and shows the answers in a popup.
import type { Map as MapLibreMap } from 'maplibre-gl';
import type { UserLayer, WmsLayerInfo } from '../layers/model';
import { errorMessage } from '../log';
import { identifyAt, type IdentifyResult } from '../ogc/wmsIdentify';
import maplibregl from '../maplibre/maplibre';
import './identifyPopup.css';

function queryable(layers: UserLayer[]): { name: string; info: WmsLayerInfo }[] {
  return layers.flatMap((layer) => {
    const display = layer.display;
    if (!layer.visible || display?.kind !== 'web-tiles' || !display.wms?.infoFormat) return [];
    return [{ name: layer.name, info: display.wms }];
  });
}

function element<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text?: string): HTMLElementTagNameMap[K] {
  const made = document.createElement(tag);
  made.className = className;
  if (text !== undefined) made.textContent = text;
  return made;
}

/** The popup's content, built from text only (never the service's markup). */
function content(answers: { name: string; result?: IdentifyResult; problem?: string }[]): HTMLElement {
  const root = element('div', 'identify-popup');
  for (const answer of answers) {
    const section = element('section', 'identify-layer');
    section.append(element('h3', 'identify-title', answer.name));
    if (answer.problem) section.append(element('p', 'identify-problem', answer.problem));
    else if (answer.result?.text) section.append(element('pre', 'identify-text', answer.result.text));
    else if (!answer.result?.features.length) section.append(element('p', 'identify-empty', 'Nothing found here.'));
    for (const feature of answer.result?.features ?? []) {
      const table = element('table', 'identify-feature');
      for (const [key, value] of Object.entries(feature.properties)) {
        const row = table.insertRow();
        row.append(element('th', '', key), element('td', '', typeof value === 'string' ? value : JSON.stringify(value)));
      }
      section.append(table);
    }
    root.append(section);
  }
  return root;
}

/** Installs the click handler; `current` gives the layers shown now. */
export function attachIdentify(map: MapLibreMap, current: () => UserLayer[]): () => void {
  let popup: maplibregl.Popup | null = null;
  let pending: AbortController | null = null;
  const onClick = async (event: maplibregl.MapMouseEvent) => {
    const layers = queryable(current());
    if (!layers.length) return;
    pending?.abort();
    const request = new AbortController();
    pending = request;
    const bounds = map.getBounds();
    const canvas = map.getCanvas();
    const view = {
      west: bounds.getWest(),
      south: bounds.getSouth(),
      east: bounds.getEast(),
      north: bounds.getNorth(),
      width: canvas.clientWidth,
      height: canvas.clientHeight,
    };
    const point = { x: event.point.x, y: event.point.y, lon: event.lngLat.lng, lat: event.lngLat.lat };
    const answers = await Promise.all(
      layers.map(async ({ name, info }) => {
        try {
          return { name, result: await identifyAt(info, view, point, request.signal) };
        } catch (error) {
          return { name, problem: errorMessage(error) };
        }
      }),
    );
    if (request.signal.aborted) return;
    popup?.remove();
    popup = new maplibregl.Popup({ maxWidth: '360px' }).setLngLat(event.lngLat).setDOMContent(content(answers)).addTo(map);
  };
  const listener = (event: maplibregl.MapMouseEvent) => void onClick(event);
  map.on('click', listener);
  return () => {
    map.off('click', listener);
    pending?.abort();
    popup?.remove();
  };
}
