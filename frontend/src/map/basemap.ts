import type { MultiPolygon, Polygon } from 'geojson';
import type { StyleSpecification } from 'maplibre-gl';
import { feature, mesh } from 'topojson-client';
import type { GeometryCollection, Topology } from 'topojson-specification';
import world from 'world-atlas/countries-110m.json';
import { unwrapPolygons } from './antimeridian';

type WorldTopology = Topology<{ countries: GeometryCollection; land: GeometryCollection }>;

/** An offline world map drawn from Natural Earth 1:110m data shipped in the bundle. */
export function basemapStyle(): StyleSpecification {
  const topology = world as unknown as WorldTopology;
  const land = feature(topology, topology.objects.land).features.map((f) => ({
    ...f,
    geometry: unwrapPolygons(f.geometry as Polygon | MultiPolygon),
  }));
  return {
    version: 8,
    sources: {
      land: { type: 'geojson', data: { type: 'FeatureCollection', features: land } },
      borders: {
        type: 'geojson',
        data: mesh(topology, topology.objects.countries, (a, b) => a !== b),
      },
    },
    layers: [
      { id: 'ocean', type: 'background', paint: { 'background-color': '#cfe3ea' } },
      { id: 'land', type: 'fill', source: 'land', paint: { 'fill-color': '#f4f0e6', 'fill-antialias': true } },
      { id: 'borders', type: 'line', source: 'borders', paint: { 'line-color': '#b8ab97', 'line-width': 0.8 } },
    ],
  };
}
