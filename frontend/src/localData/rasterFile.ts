// Raster layers from local GeoTIFF files.
import { allowRasterAsset, type RasterSource as AllowedRaster } from '../native/rasters';
import { pickPaths } from '../native/openDialog';
import { geotiffDisplayFromUrl } from './geotiffImage';

/** A GeoTIFF's file name without its extension, the layer's name. */
export const nameWithoutExtension = (name: string) => name.replace(/\.tiff?$/i, '') || name;

/** A raster layer from a local GeoTIFF in the shell: authorised, then loaded through its "asset:" URL. */
export async function loadNativeRaster(path: string) {
  return loadAllowedRaster(await allowRasterAsset(path));
}

/**
 * The raster layer of a GeoTIFF the shell already lets the web view load. The
 * local-file scheme answers range requests, so a file with overviews is read
 * only as far as the picture needs.
 */
export async function loadAllowedRaster(raster: AllowedRaster) {
  const whole = async () => {
    const response = await fetch(raster.source);
    if (!response.ok) {
      // The local-file scheme says why it could not open the file ("… No such file or directory").
      const said = (await response.text().catch(() => '')).trim().slice(0, 200);
      throw new Error(`The raster could not be loaded (status ${response.status}${said ? `: ${said}` : ''}).`);
    }
    return response.arrayBuffer();
  };
  return { name: nameWithoutExtension(raster.name), display: await geotiffDisplayFromUrl(raster.source, whole) };
}

/** The open dialog's filter for GeoTIFF files. */
export const RASTER_FILTER = { name: 'Rasters', extensions: ['tif', 'tiff'] };

/**
 * The user chooses a layer's GeoTIFF once more (the dialog starts at the saved
 * path's folder): its path and picture; null when the user cancelled.
 */
export async function chooseRasterAgain(savedPath?: string) {
  const folder = savedPath?.replace(/[\\/][^\\/]*$/, '');
  const [path] = await pickPaths([RASTER_FILTER], false, folder || undefined);
  if (!path) return null;
  return { path, display: (await loadNativeRaster(path)).display };
}
