import type { MultiPolygon, Polygon, Position } from 'geojson';

// The furthest latitude Web Mercator shows.
const MERCATOR_LIMIT = 85.051129;

/**
 * Makes a ring that crosses the antimeridian continuous, so that a flat map
 * does not draw it as a band around the world: longitudes after a jump of more
 * than 180° are moved by 360°. A ring that circles a pole (Antarctica) is
 * closed along the map's edge on that pole's side.
 */
export function unwrapRing(ring: Position[]): Position[] {
  let shift = 0;
  const unwrapped = ring.map(([lon, lat], i) => {
    const previous = i > 0 ? ring[i - 1][0] : lon;
    if (lon - previous > 180) shift -= 360;
    else if (previous - lon > 180) shift += 360;
    return [lon + shift, lat];
  });
  if (shift === 0) return unwrapped;

  const meanLat = ring.reduce((sum, [, lat]) => sum + lat, 0) / ring.length;
  const edge = Math.sign(meanLat) * MERCATOR_LIMIT;
  const first = unwrapped[0];
  const last = unwrapped[unwrapped.length - 1];
  return [...unwrapped, [last[0], edge], [first[0], edge], first];
}

export function unwrapPolygons(geometry: Polygon | MultiPolygon): MultiPolygon {
  const polygons = geometry.type === 'Polygon' ? [geometry.coordinates] : geometry.coordinates;
  return { type: 'MultiPolygon', coordinates: polygons.map((rings) => rings.map(unwrapRing)) };
}
