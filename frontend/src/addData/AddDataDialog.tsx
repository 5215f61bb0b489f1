import type { ComponentType } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { SourceFormProps } from '../layers/model';
import { ArcGISSource } from './ArcGISSource';
import { MbtilesSource } from './MbtilesSource';
import { PhotoSource } from './PhotoSource';
import { RasterSource } from './RasterSource';
import { ServiceSource } from './ServiceSource';
import { VectorFileSource } from './VectorFileSource';
import { S3Source } from './S3Source';
import { WebSource } from './WebSource';
import { martinDialogClosed } from '../servers/martinSession';
import { PostgresEntry } from './PostgresEntry';
import { DialogHeader } from '../ui/DialogHeader';
import { focusFirstField, useModalDialog } from '../ui/dismiss';

export interface AddDataDialogProps extends SourceFormProps {
  onClose(): void;
}

type Source = 'geojson' | 'raster' | 'photos' | 'web' | 'service' | 'arcgis' | 's3' | 'mbtiles' | 'postgis';

const SOURCES: {
  id: Source;
  label: string;
  coming?: string;
  Body?: ComponentType<SourceFormProps>;
}[] = [
  { id: 'geojson', label: 'Vector file', Body: VectorFileSource },
  { id: 'raster', label: 'GeoTIFF', Body: RasterSource },
  { id: 'photos', label: 'Photos', Body: PhotoSource },
  { id: 'web', label: 'Web', Body: WebSource },
  { id: 'service', label: 'Web service', Body: ServiceSource },
  { id: 'arcgis', label: 'ArcGIS REST', Body: ArcGISSource },
  { id: 's3', label: 'Cloud storage (S3)', Body: S3Source },
  { id: 'mbtiles', label: 'MBTiles', Body: MbtilesSource },
  { id: 'postgis', label: 'PostgreSQL', Body: PostgresEntry },
];

export function AddDataDialog({ onAdd, onClose }: AddDataDialogProps) {
  const dialog = useModalDialog(onClose);
  const [source, setSource] = useState<Source>('geojson');
  const selected = SOURCES.find((s) => s.id === source) ?? SOURCES[0];
  const body = useRef<HTMLDivElement>(null);

  useEffect(() => martinDialogClosed, []);

  return (
    <dialog ref={dialog.ref} {...dialog.backdrop} class="dialog add-data" aria-labelledby="add-data-title" onClose={onClose}>
      <DialogHeader id="add-data-title" title="Add data" onClose={onClose} />
      <div class="tabs" role="tablist" aria-label="Data sources">
        {SOURCES.map((s) => (
          <button
            key={s.id}
            type="button"
            role="tab"
            class="tab"
            aria-selected={s.id === source}
            onClick={() => {
              setSource(s.id);
              // The chosen source's first field takes the focus once it has rendered.
              requestAnimationFrame(() => focusFirstField(body.current));
            }}
          >
            {s.label}
          </button>
        ))}
      </div>
      <div role="tabpanel" aria-label={selected.label} ref={body}>
        {selected.Body ? (
          <selected.Body key={selected.id} onAdd={onAdd} />
        ) : (
          <p class="source-body source-coming">{selected.coming}</p>
        )}
      </div>
    </dialog>
  );
}
