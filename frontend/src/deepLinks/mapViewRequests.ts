// Where coordinate links put the map: before the map exists the view is held
// as its start view; afterwards the map moves at once.

import type { MapViewTarget } from './geoLink';

let held: MapViewTarget | null = null;
let live: ((view: MapViewTarget) => void) | null = null;

export function requestMapView(view: MapViewTarget): void {
  if (live) live(view);
  else held = view;
}

/** Taken by the map when it is created. */
export function takeStartView(): MapViewTarget | null {
  const view = held;
  held = null;
  return view;
}

/** The map moves to later views; answers the function that stops that. */
export function followMapViewRequests(move: (view: MapViewTarget) => void): () => void {
  live = move;
  return () => {
    if (live === move) live = null;
  };
}
