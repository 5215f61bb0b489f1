// Vector tiles of a layer that fail to load (a database that cannot render
// them, a tile server that refuses them) are said once per layer in a notice
// naming the layer; each failure still goes to the console, as the map
// library writes it when nothing listens. Layers of local tile sets say their
// own problems on their rows.

import type { UserLayer } from '../layers/model';
import { errorMessage } from '../log';
import { notify } from '../notifications/store';

interface MapErrorEvent {
  error?: unknown;
  sourceId?: string;
}

interface ErrorEvents {
  on(type: 'error', listener: (event: MapErrorEvent) => void): unknown;
  off(type: 'error', listener: (event: MapErrorEvent) => void): unknown;
}

/** Listens for the map's errors; answers the function that stops listening. */
export function attachTileErrorNotice(map: ErrorEvents, layers: () => readonly UserLayer[]): () => void {
  const told = new Set<string>();
  const failed = (event: MapErrorEvent) => {
    console.error(event.error);
    // Each user layer's source has the layer's id.
    const layer = event.sourceId === undefined ? undefined : layers().find((shown) => shown.id === event.sourceId);
    if (!layer || layer.display?.kind !== 'vector-tiles' || told.has(layer.id)) return;
    told.add(layer.id);
    notify('warning', `Some tiles of "${layer.name}" could not be drawn.`, errorMessage(event.error), {
      dedupeKey: `tiles-failed:${layer.id}`,
    });
  };
  map.on('error', failed);
  return () => map.off('error', failed);
}
