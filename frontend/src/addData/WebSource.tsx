import { useState } from 'preact/hooks';
import { NO_FEATURES, type SourceFormProps } from '../layers/model';
import { isNativeShell } from '../native/bridge';
import { LayerNameField } from '../ui/FormFields';
import { FormProblem } from '../ui/FormProblem';
import { addLayerProblem, geoJsonFromUrl, nameFromUrl, projectFromUrl, wmsLayer, xyzLayer } from './webData';
import '../ui/localSources.css';

type Kind = 'xyz' | 'wms' | 'geojson' | 'project';

const KINDS: { id: Kind; label: string; hint: string }[] = [
  { id: 'xyz', label: 'XYZ or TileJSON', hint: 'A tile template such as https://tiles.example/{z}/{x}/{y}.png, or a raster TileJSON address.' },
  { id: 'wms', label: 'WMS', hint: 'The address of a WMS service and the names of the layers to draw.' },
  { id: 'geojson', label: 'GeoJSON', hint: 'The address of a GeoJSON file. Its features are added as a new layer.' },
  { id: 'project', label: 'Project', hint: 'The address of a Quillmor project. Its layers are added to the map.' },
];

/** The Web tab of Add data: layers from web addresses. */
export function WebSource({ onAdd }: SourceFormProps) {
  const [kind, setKind] = useState<Kind>('xyz');
  const [address, setAddress] = useState('');
  const [name, setName] = useState('');
  const [wmsLayers, setWmsLayers] = useState('');
  const [crs, setCrs] = useState('EPSG:3857');
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const selected = KINDS.find((k) => k.id === kind) ?? KINDS[0];

  const add = async () => {
    setProblem(null);
    setBusy(true);
    try {
      const layerName = name.trim() || nameFromUrl(address.trim());
      if (kind === 'xyz') onAdd(layerName, NO_FEATURES, { display: await xyzLayer(address) });
      else if (kind === 'wms') onAdd(name.trim() || wmsLayers.trim() || layerName, NO_FEATURES, { display: wmsLayer(address, wmsLayers, crs) });
      else if (kind === 'geojson') onAdd(layerName, await geoJsonFromUrl(address));
      else {
        const project = await projectFromUrl(address);
        if (!project.layers.length) throw new Error('The project has no layers to add.');
        for (const layer of project.layers) onAdd(layer.name, layer.data);
      }
    } catch (error) {
      setProblem(addLayerProblem(error));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form
      class="source-body"
      onSubmit={(e) => {
        e.preventDefault();
        void add();
      }}
    >
      <div class="tabs choices" role="radiogroup" aria-label="Kind of web data">
        {KINDS.map((k) => (
          <label key={k.id} class="tab">
            <input type="radio" name="web-kind" checked={k.id === kind} onChange={() => setKind(k.id)} /> {k.label}
          </label>
        ))}
      </div>
      <p>{selected.hint}</p>
      <label class="text-field">
        <span>{kind === 'wms' ? 'Service address' : 'Address'}</span>
        <input type="url" required value={address} onInput={(e) => setAddress(e.currentTarget.value)} />
      </label>
      {kind === 'wms' && (
        <>
          <label class="text-field">
            <span>WMS layers</span>
            <input type="text" value={wmsLayers} onInput={(e) => setWmsLayers(e.currentTarget.value)} />
          </label>
          <label class="text-field">
            <span>Coordinate system</span>
            <select value={crs} onChange={(e) => setCrs(e.currentTarget.value)}>
              <option value="EPSG:3857">Web Mercator (EPSG:3857)</option>
              {/* Geographic images are reprojected by the desktop's tile protocol. */}
              {isNativeShell() && <option value="EPSG:4326">WGS 84 (EPSG:4326)</option>}
            </select>
          </label>
        </>
      )}
      {kind !== 'project' && (
        <LayerNameField value={name} onChange={setName} />
      )}
      <div class="form-actions">
        <button type="submit" class="button button-primary" disabled={busy}>
          {busy ? 'Adding…' : 'Add layer'}
        </button>
      </div>
      <FormProblem text={problem} />
    </form>
  );
}
