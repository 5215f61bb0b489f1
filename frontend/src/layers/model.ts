import type { FeatureCollection } from 'geojson';

/** A layer the user added. Lists of layers are ordered top of the map first. */
export interface UserLayer {
  id: string;
  name: string;
  data: FeatureCollection;
  color: string;
  visible: boolean;
  /** 0 to 1. */
  opacity: number;
}

const PALETTE = ['#2f8f85', '#d9643a', '#5b6cc9', '#c9a227', '#a8488f', '#3f8f3a'];
let created = 0;

export function createLayer(name: string, data: FeatureCollection): UserLayer {
  const color = PALETTE[created % PALETTE.length];
  created += 1;
  return { id: `layer-${created}`, name, data, color, visible: true, opacity: 1 };
}

export function updateLayer(layers: UserLayer[], id: string, change: Partial<Omit<UserLayer, 'id'>>): UserLayer[] {
  return layers.map((layer) => (layer.id === id ? { ...layer, ...change } : layer));
}

export function removeLayer(layers: UserLayer[], id: string): UserLayer[] {
  return layers.filter((layer) => layer.id !== id);
}

/** Moves a layer one place up (-1, towards the top of the map) or down (+1). */
export function moveLayer(layers: UserLayer[], id: string, step: -1 | 1): UserLayer[] {
  const from = layers.findIndex((layer) => layer.id === id);
  const to = from + step;
  if (from < 0 || to < 0 || to >= layers.length) return layers;
  const next = [...layers];
  [next[from], next[to]] = [next[to], next[from]];
  return next;
}
