// What of the workspace plugins may reach through their host object: the
// layer list and the map. The workspace registers itself when it mounts.
import type { FeatureCollection } from 'geojson';
import type { MapViewState } from '../layers/mapView';
import type { WorkspaceMap } from './workspaceMap';

export interface WorkspaceLayers {
  add(name: string, data: FeatureCollection): string;
  list(): { id: string; name: string }[];
  remove(id: string): void;
  /** The layer's features; null for no such layer. */
  features(id: string): FeatureCollection | null;
  /** Replaces the layer's features: an edit, which the layer's save then writes to its source. */
  setFeatures(id: string, data: FeatureCollection): void;
}

let layers: WorkspaceLayers | null = null;
let map: WorkspaceMap | null = null;

export function setWorkspaceLayers(next: WorkspaceLayers | null): void {
  layers = next;
}

export function setWorkspaceMap(next: WorkspaceMap | null): void {
  map = next;
}

export function workspaceLayers(): WorkspaceLayers {
  if (!layers) throw new Error('The workspace is not open.');
  return layers;
}

export function workspaceMapView(): MapViewState | null {
  return map?.view() ?? null;
}

export function setWorkspaceMapView(view: Partial<MapViewState>): void {
  if (!map) throw new Error('The map is not ready.');
  map.setView(view);
}
