// "geo:" coordinate links (a subset of RFC 5870) and the start view a page
// address may carry, in the same number syntax and limits.

export interface MapViewTarget {
  /** [longitude, latitude] in degrees. */
  center: [number, number];
  zoom: number;
}

const DEFAULT_ZOOM = 14;
const NUMBER = /^[+-]?(\d+(\.\d+)?|\.\d+)$/;

function readNumber(text: string | null | undefined): number | null {
  if (text === null || text === undefined) return null;
  const trimmed = text.trim();
  return NUMBER.test(trimmed) ? Number(trimmed) : null;
}

function view(latitude: number | null, longitude: number | null, zoom: number | null): MapViewTarget | null {
  if (latitude === null || longitude === null || zoom === null) return null;
  if (Math.abs(latitude) > 90 || Math.abs(longitude) > 180 || zoom < 0 || zoom > 24) return null;
  return { center: [longitude, latitude], zoom };
}

export function parseGeoLink(url: string): MapViewTarget | null {
  if (!/^geo:/i.test(url)) return null;
  const rest = url.slice(4);
  const mark = rest.indexOf('?');
  const path = mark < 0 ? rest : rest.slice(0, mark);
  const params = new URLSearchParams(mark < 0 ? '' : rest.slice(mark + 1));
  const q = params.get('q');
  const parts = (q === null ? path : q.replace(/\([^()]*\)\s*$/, '').trim()).split(',');
  if (q === null && parts.length === 3) {
    if (readNumber(parts[2]) === null) return null;  // the altitude must be a number, and is then ignored
  } else if (parts.length !== 2) {
    return null;
  }
  const zoom = params.has('z') ? readNumber(params.get('z')) : DEFAULT_ZOOM;
  return view(readNumber(parts[0]), readNumber(parts[1]), zoom);
}

/** The first of several delivered links that is a valid coordinate link. */
export function firstGeoView(urls: readonly string[]): MapViewTarget | null {
  for (const url of urls) {
    const found = typeof url === 'string' ? parseGeoLink(url) : null;
    if (found) return found;
  }
  return null;
}

/** "?lat=…&lon=…&zoom=…", or a first query item "zoom/latitude/longitude". */
export function startViewFromAddress(search: string): MapViewTarget | null {
  const params = new URLSearchParams(search);
  if (params.has('lat') || params.has('lon')) {
    const zoom = params.has('zoom') ? readNumber(params.get('zoom')) : DEFAULT_ZOOM;
    return view(readNumber(params.get('lat')), readNumber(params.get('lon')), zoom);
  }
  const first = [...params.keys()][0] ?? '';
  const parts = first.split('/');
  if (parts.length !== 3) return null;
  return view(readNumber(parts[1]), readNumber(parts[2]), readNumber(parts[0]));
}
