import { useState } from 'preact/hooks';
import { errorMessage } from '../log';
import { isNativeShell } from '../native/bridge';
import { pickPaths } from '../native/openDialog';
import { notifyFileReadFailed } from '../notifications/store';
import {
  fileNameOf,
  layerNameOf,
  loadablePaths,
  loadVectorFromFiles,
  loadVectorLayersFromPath,
  reportLayersNotAdded,
  SHAPEFILE_SIDECARS,
  CSV_COMPANIONS,
  GML_COMPANIONS,
  TAB_COMPANIONS,
  VECTOR_DATA_FILTER,
  VECTOR_EXTENSIONS,
  vectorLayerExtras,
} from '../localData/vectorFile';
import type { SourceFormProps } from '../layers/model';
import { FormProblem } from '../ui/FormProblem';
import '../ui/localSources.css';

const ACCEPT = [...VECTOR_EXTENSIONS, 'polyline', ...SHAPEFILE_SIDECARS, ...TAB_COMPANIONS, ...GML_COMPANIONS, ...CSV_COMPANIONS]
  .map((e) => `.${e}`)
  .join(',');

export function VectorFileSource({ onAdd }: SourceFormProps) {
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const readFiles = async (files: File[]) => {
    setBusy(true);
    const loaded = await loadVectorFromFiles(files);
    setBusy(false);
    const failed = loaded.filter((file) => !file.data);
    if (loaded.length === 1 && failed.length === 1) {
      setProblem(`Could not add ${failed[0].fileName}: ${errorMessage(failed[0].error)}`);
      return;
    }
    reportLayersNotAdded(loaded, 'selected');
    for (const file of loaded) if (file.data) onAdd(file.name, file.data);
  };

  const pickInShell = async () => {
    setProblem(null);
    let paths: string[];
    try {
      paths = loadablePaths(await pickPaths([VECTOR_DATA_FILTER], true));
    } catch (error) {
      setProblem(errorMessage(error));
      return;
    }
    setBusy(true);
    for (const path of paths) {
      try {
        const layers = await loadVectorLayersFromPath(path);
        for (const layer of layers) if (layer.data) onAdd(layer.name, layer.data, vectorLayerExtras(path, layer));
        reportLayersNotAdded(layers.map((layer) => ({ ...layer, fileName: path })), 'selected');
      } catch (error) {
        console.warn(`Could not read the selected file "${path}".`);
        notifyFileReadFailed(path, errorMessage(error));
      }
    }
    setBusy(false);
  };

  return (
    <div class="source-body">
      <p>
        Add vector data from your computer: GeoJSON, CSV or TSV with longitude and latitude columns, KML, KMZ, GPX,
        or a shapefile (with its .dbf, .prj and other side files, or zipped).
      </p>
      {isNativeShell() ? (
        <div class="file-field">
          <span>Vector files</span>
          <button type="button" class="button" disabled={busy} onClick={() => void pickInShell()}>
            Choose files…
          </button>
        </div>
      ) : (
        <label class="file-field">
          <span>Vector files</span>
          <input
            type="file"
            multiple
            accept={ACCEPT}
            aria-label="Vector files"
            onChange={(e) => {
              const files = Array.from(e.currentTarget.files ?? []);
              setProblem(null);
              if (files.length) void readFiles(files);
            }}
          />
        </label>
      )}
      {busy && <p class="source-facts">Reading…</p>}
      <FormProblem text={problem} />
    </div>
  );
}
