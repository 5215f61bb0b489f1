// Which kind of web service an address names, read from the address alone.
export type ServiceKind = 'wms' | 'wfs' | 'wcs' | 'ogcapi' | 'csw' | 'kml';

export const SERVICE_KINDS: { id: ServiceKind; label: string }[] = [
  { id: 'wms', label: 'WMS' },
  { id: 'wfs', label: 'WFS' },
  { id: 'wcs', label: 'WCS' },
  { id: 'ogcapi', label: 'OGC API - Features' },
  { id: 'csw', label: 'Catalogue (CSW)' },
  { id: 'kml', label: 'KML / KMZ' },
];

/** The kind an address names: its SERVICE parameter, its path, or its file extension; null when it does not tell. */
export function recogniseServiceKind(address: string): ServiceKind | null {
  let url: URL;
  try {
    url = new URL(address.trim());
  } catch {
    return null;
  }
  for (const [key, value] of url.searchParams) {
    if (key.toLowerCase() !== 'service') continue;
    const named = value.toLowerCase();
    if (named === 'wms' || named === 'wfs' || named === 'wcs' || named === 'csw') return named;
  }
  const path = url.pathname.toLowerCase();
  if (/\.km[lz]$/.test(path)) return 'kml';
  if (/\/(ogcapi|collections)(\/|$)/.test(path) || /\/(features|ogc\/features)\/?$/.test(path)) return 'ogcapi';
  for (const kind of ['wms', 'wfs', 'wcs', 'csw'] as const) {
    if (new RegExp(`(^|[/_.-])${kind}([/_.-]|$)`).test(path)) return kind;
  }
  return null;
}
