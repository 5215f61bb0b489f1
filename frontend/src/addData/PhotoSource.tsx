import { useState } from 'preact/hooks';
import { loadGeotaggedPhotos } from '../localData/photos';
import { errorMessage } from '../log';
import { isNativeShell } from '../native/bridge';
import { pickPhotos } from '../native/photos';
import type { SourceFormProps } from '../layers/model';
import { FormProblem } from '../ui/FormProblem';
import '../ui/localSources.css';

export function PhotoSource({ onAdd }: SourceFormProps) {
  const [files, setFiles] = useState<File[]>([]);
  const [problem, setProblem] = useState<string | null>(null);

  const pickInShell = async () => {
    setProblem(null);
    try {
      const picked = await pickPhotos();
      // An empty pick changes nothing.
      if (picked.length) setFiles(picked);
    } catch (error) {
      setProblem(errorMessage(error) || 'Could not read the selected photos.');
    }
  };

  const submit = async (event: Event) => {
    event.preventDefault();
    if (!files.length) {
      setProblem('Choose one or more photos.');
      return;
    }
    const { data, skipped } = await loadGeotaggedPhotos(files);
    if (!data.features.length) {
      setProblem('None of the chosen photos holds a GPS position.');
      return;
    }
    if (skipped.length) console.info(`[Quillmor] Photos without a GPS position: ${skipped.join(', ')}`);
    onAdd('Photos', data);
  };

  return (
    <form class="source-body" onSubmit={(e) => void submit(e)}>
      <p>Add geotagged photos: each photo with a GPS position becomes a point on the map.</p>
      {isNativeShell() ? (
        <div class="file-field">
          <span>Photos</span>
          <button type="button" class="button" onClick={() => void pickInShell()}>
            Choose photos…
          </button>
        </div>
      ) : (
        <label class="file-field">
          <span>Photos</span>
          <input
            type="file"
            multiple
            accept="image/*"
            aria-label="Photos"
            onChange={(e) => setFiles(Array.from(e.currentTarget.files ?? []))}
          />
        </label>
      )}
      {files.length > 0 && <p class="source-facts">{files.length} photo(s) chosen</p>}
      <FormProblem text={problem} />
      <div class="form-actions">
        <button type="submit" class="button button-primary">
          Add photos
        </button>
      </div>
    </form>
  );
}
