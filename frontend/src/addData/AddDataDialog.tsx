import type { FeatureCollection } from 'geojson';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorMessage } from '../log';
import { layerNameForFile, parseGeoJson } from './geojsonFile';

export interface AddDataDialogProps {
  onAdd(name: string, data: FeatureCollection): void;
  onClose(): void;
}

type Source = 'geojson' | 'web' | 'mbtiles' | 'postgis';

const SOURCES: { id: Source; label: string; coming?: string }[] = [
  { id: 'geojson', label: 'GeoJSON file' },
  { id: 'web', label: 'Web', coming: 'Adding data from web services is coming in a later version of Quillmor.' },
  { id: 'mbtiles', label: 'MBTiles', coming: 'Opening MBTiles files is coming in a later version of Quillmor.' },
  { id: 'postgis', label: 'PostGIS', coming: 'Connecting to PostGIS databases is coming in a later version of Quillmor.' },
];

function GeoJsonFileSource({ onAdd }: Pick<AddDataDialogProps, 'onAdd'>) {
  const [problem, setProblem] = useState<string | null>(null);

  const readFile = async (file: File) => {
    try {
      onAdd(layerNameForFile(file.name), parseGeoJson(await file.text()));
    } catch (error) {
      setProblem(`Could not add ${file.name}: ${errorMessage(error)}`);
    }
  };

  return (
    <div class="source-body">
      <p>Choose a GeoJSON file from your computer. Its features are added to the map as a new layer.</p>
      <label class="file-field">
        <span>GeoJSON file</span>
        <input
          type="file"
          accept=".geojson,.json,application/geo+json,application/json"
          onChange={(e) => {
            const file = e.currentTarget.files?.[0];
            setProblem(null);
            if (file) void readFile(file);
          }}
        />
      </label>
      {problem && (
        <p class="form-error" role="alert">
          {problem}
        </p>
      )}
    </div>
  );
}

export function AddDataDialog({ onAdd, onClose }: AddDataDialogProps) {
  const dialog = useRef<HTMLDialogElement>(null);
  const [source, setSource] = useState<Source>('geojson');
  const selected = SOURCES.find((s) => s.id === source) ?? SOURCES[0];

  useEffect(() => {
    dialog.current?.showModal();
  }, []);

  return (
    <dialog ref={dialog} class="dialog" aria-labelledby="add-data-title" onClose={onClose}>
      <header class="dialog-header">
        <h2 id="add-data-title">Add data</h2>
        <button type="button" class="icon-button" aria-label="Close" onClick={onClose}>
          ×
        </button>
      </header>
      <div class="tabs" role="tablist" aria-label="Data sources">
        {SOURCES.map((s) => (
          <button
            key={s.id}
            type="button"
            role="tab"
            class="tab"
            aria-selected={s.id === source}
            onClick={() => setSource(s.id)}
          >
            {s.label}
          </button>
        ))}
      </div>
      <div role="tabpanel" aria-label={selected.label}>
        {selected.coming ? (
          <p class="source-body source-coming">{selected.coming}</p>
        ) : (
          <GeoJsonFileSource onAdd={onAdd} />
        )}
      </div>
    </dialog>
  );
}
