// Vector tiles of a layer that fail to load (a database that cannot render
// them, a tile server that refuses them) are said once per layer in a notice
// naming the layer; each failure still goes to the console, as the map
// library writes it when nothing listens. A layer none of whose tiles has
// drawn by the time the map settles (a table whose projection PostGIS
// cannot bring to the map, say) draws nothing at all: its notice then says
// so and stays until it is closed, so that the reason is not gone before
// the person looks. Layers of local tile sets say their own problems on
// their rows. The map says it has settled only at the end of a frame, and a
// tile that fails asks for none: when the last tile to finish fails (as on
// a busy machine, where the failures come after every tile that drew), the
// map would settle only at the next move, so each failure asks for a frame.

import type { UserLayer } from '../layers/model';
import { errorMessage } from '../log';
import { currentNotifications, dismiss, notify } from '../notifications/store';

interface MapErrorEvent {
  error?: unknown;
  sourceId?: string;
}

interface MapDataEvent {
  sourceId?: string;
  tile?: unknown;
}

interface MapEvents {
  on(type: 'error', listener: (event: MapErrorEvent) => void): unknown;
  on(type: 'sourcedata', listener: (event: MapDataEvent) => void): unknown;
  on(type: 'idle', listener: () => void): unknown;
  off(type: 'error', listener: (event: MapErrorEvent) => void): unknown;
  off(type: 'sourcedata', listener: (event: MapDataEvent) => void): unknown;
  off(type: 'idle', listener: () => void): unknown;
  triggerRepaint(): void;
}

/** Listens for the map's errors; answers the function that stops listening. */
export function attachTileErrorNotice(map: MapEvents, layers: () => readonly UserLayer[]): () => void {
  // The first failure of each layer that was told, until the map settles.
  const told = new Map<string, string>();
  const settled = new Set<string>();
  // Layers (by source) with a tile drawn.
  const drawn = new Set<string>();
  const failed = (event: MapErrorEvent) => {
    console.error(event.error);
    if (event.sourceId !== undefined) map.triggerRepaint();
    // Each user layer's source has the layer's id.
    const layer = event.sourceId === undefined ? undefined : layers().find((shown) => shown.id === event.sourceId);
    if (!layer || layer.display?.kind !== 'vector-tiles' || told.has(layer.id) || settled.has(layer.id)) return;
    const detail = errorMessage(event.error);
    told.set(layer.id, detail);
    notify('warning', `Some tiles of "${layer.name}" could not be drawn.`, detail, {
      dedupeKey: `tiles-failed:${layer.id}`,
    });
  };
  const loaded = (event: MapDataEvent) => {
    if (event.tile && event.sourceId !== undefined) drawn.add(event.sourceId);
  };
  const idle = () => {
    for (const [id, detail] of told) {
      told.delete(id);
      settled.add(id);
      const layer = layers().find((shown) => shown.id === id);
      if (!layer || drawn.has(id)) continue;
      for (const shown of currentNotifications()) if (shown.dedupeKey === `tiles-failed:${id}`) dismiss(shown.id);
      notify('warning', `No tile of "${layer.name}" could be drawn.`, detail, {
        dedupeKey: `tiles-none:${id}`,
        sticky: true,
      });
    }
  };
  map.on('error', failed);
  map.on('sourcedata', loaded);
  map.on('idle', idle);
  return () => {
    map.off('error', failed);
    map.off('sourcedata', loaded);
    map.off('idle', idle);
  };
}
