import { useState } from 'preact/hooks';
import { NO_FEATURES, type SourceFormProps } from '../layers/model';
import { errorMessage } from '../log';
import { openBrowserMbtiles } from '../mbtiles/browserMbtiles';
import { mbtilesLayer, type Picked } from '../mbtiles/mbtilesLayer';
import { isNativeShell } from '../native/bridge';
import { readMbtilesMetadataByPath } from '../native/mbtiles';
import { pickPaths } from '../native/openDialog';
import { FormProblem } from '../ui/FormProblem';
import '../ui/localSources.css';

function fileNameOf(path: string): string {
  return path.split(/[\\/]/).pop() ?? path;
}

export function MbtilesSource({ onAdd }: SourceFormProps) {
  const [picked, setPicked] = useState<Picked | null>(null);
  const [layerName, setLayerName] = useState('');
  const [layersText, setLayersText] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const shell = isNativeShell();

  const show = (next: Picked) => {
    setPicked(next);
    setLayersText(next.metadata.sourceLayers.join(', '));
    // A name the user already typed stays.
    setLayerName((typed) => typed || next.metadata.name || next.fileName);
  };
  const fail = (error: unknown) => setProblem(errorMessage(error) || 'Could not read MBTiles file.');

  const pickInShell = async () => {
    setProblem(null);
    try {
      const [path] = await pickPaths([{ name: 'MBTiles', extensions: ['mbtiles'] }], false);
      if (!path) return;
      show({ path, fileName: fileNameOf(path), metadata: await readMbtilesMetadataByPath(path) });
    } catch (error) {
      fail(error);
    }
  };

  const openInPage = async (file: File) => {
    setProblem(null);
    try {
      const { key, metadata } = await openBrowserMbtiles(file);
      show({ path: key, fileName: file.name, metadata });
    } catch (error) {
      fail(error);
    }
  };

  const submit = (event: Event) => {
    event.preventDefault();
    try {
      const { name, display } = mbtilesLayer(picked, layerName, layersText);
      onAdd(name, NO_FEATURES, { display });
    } catch (error) {
      setProblem(errorMessage(error));
    }
  };

  return (
    <form class="source-body" onSubmit={submit}>
      <p>Add a tile set stored in an MBTiles file. Vector tile sets need the names of the source layers to draw.</p>
      {shell ? (
        <div class="file-field">
          <span>MBTiles file</span>
          <button type="button" class="button" onClick={() => void pickInShell()}>
            Choose MBTiles file…
          </button>
          {picked && <span class="picked-file">{picked.fileName}</span>}
        </div>
      ) : (
        <label class="file-field">
          <span>MBTiles file</span>
          <input
            type="file"
            accept=".mbtiles"
            aria-label="MBTiles file"
            onChange={(e) => {
              const file = e.currentTarget.files?.[0];
              if (file) void openInPage(file);
            }}
          />
        </label>
      )}
      {picked && (
        <p class="source-facts" data-testid="mbtiles-facts">
          {picked.metadata.tileType === 'vector' ? 'Vector' : 'Raster'} tiles, format {picked.metadata.format}
        </p>
      )}
      <label class="text-field">
        <span>Layer name</span>
        <input type="text" value={layerName} onInput={(e) => setLayerName(e.currentTarget.value)} />
      </label>
      {picked?.metadata.tileType === 'vector' && (
        <label class="text-field">
          <span>Source layers</span>
          <input type="text" value={layersText} onInput={(e) => setLayersText(e.currentTarget.value)} />
        </label>
      )}
      <FormProblem text={problem} />
      <div class="form-actions">
        <button type="submit" class="button button-primary">
          Add layer
        </button>
      </div>
    </form>
  );
}
