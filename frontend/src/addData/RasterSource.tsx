import { useState } from 'preact/hooks';
import { NO_FEATURES, type SourceFormProps } from '../layers/model';
import { geotiffDisplay } from '../localData/geotiffImage';
import { loadNativeRaster, nameWithoutExtension, RASTER_FILTER } from '../localData/rasterFile';
import { errorMessage } from '../log';
import { isNativeShell } from '../native/bridge';
import { pickPaths } from '../native/openDialog';
import { notifyFileReadFailed } from '../notifications/store';
import { FormProblem } from '../ui/FormProblem';
import '../ui/localSources.css';

export function RasterSource({ onAdd }: SourceFormProps) {
  const [problem, setProblem] = useState<string | null>(null);

  const pickInShell = async () => {
    setProblem(null);
    let paths: string[];
    try {
      paths = await pickPaths([RASTER_FILTER], true);
    } catch (error) {
      console.warn('[Quillmor] Failed to add a raster from the file picker');
      setProblem(errorMessage(error));
      return;
    }
    for (const path of paths) {
      try {
        const { name, display } = await loadNativeRaster(path);
        onAdd(name, NO_FEATURES, { display, sourcePath: path });
      } catch (error) {
        console.warn(`Could not read the selected raster "${path}".`);
        notifyFileReadFailed(path, errorMessage(error));
      }
    }
  };

  const readFiles = async (files: File[]) => {
    setProblem(null);
    for (const file of files) {
      try {
        onAdd(nameWithoutExtension(file.name), NO_FEATURES, { display: await geotiffDisplay(await file.arrayBuffer()) });
      } catch (error) {
        setProblem(`Could not add ${file.name}: ${errorMessage(error)}`);
      }
    }
  };

  return (
    <div class="source-body">
      <p>Add a GeoTIFF raster (in longitude and latitude or Web Mercator) as an image layer.</p>
      {isNativeShell() ? (
        <div class="file-field">
          <span>GeoTIFF files</span>
          <button type="button" class="button" onClick={() => void pickInShell()}>
            Choose rasters…
          </button>
        </div>
      ) : (
        <label class="file-field">
          <span>GeoTIFF files</span>
          <input
            type="file"
            multiple
            accept=".tif,.tiff,image/tiff"
            aria-label="GeoTIFF files"
            onChange={(e) => void readFiles(Array.from(e.currentTarget.files ?? []))}
          />
        </label>
      )}
      <FormProblem text={problem} />
    </div>
  );
}
