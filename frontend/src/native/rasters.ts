// The page's side of allow_raster_asset: a GeoTIFF the user selected (directly
// or through the project it was imported from) becomes loadable by the web
// view through an "asset:" URL.

import { convertFileSrc, invoke } from './bridge';

export interface RasterSource {
  name: string;
  source: string;
  path: string;
}

export function isGeoTiffPath(path: string): boolean {
  return /\.tiff?$/i.test(path);
}

/** Authorises one raster and answers the URL to load it from. */
export async function allowRasterAsset(path: string, importProjectPath?: string): Promise<RasterSource> {
  await invoke('allow_raster_asset', importProjectPath ? { path, importProjectPath } : { path });
  return { name: path.split(/[\\/]/).pop() ?? path, source: convertFileSrc(path), path };
}

/** Authorises the GeoTIFFs among `paths` all at once. */
export function allowRasterAssets(paths: string[], importProjectPath?: string): Promise<RasterSource[]> {
  return Promise.all(paths.filter(isGeoTiffPath).map((path) => allowRasterAsset(path, importProjectPath)));
}
