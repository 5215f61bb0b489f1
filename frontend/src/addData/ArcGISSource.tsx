// The ArcGIS REST tab of Add data: a person enters a FeatureServer or
// MapServer address (and a token for a secured service), lists its layers and
// adds one as a vector layer, read page by page.
import { useState } from 'preact/hooks';
import { errorMessage } from '../log';
import type { SourceFormProps } from '../layers/model';
import { listServiceLayers, readLayerFeatures, type ArcGISLayerInfo } from './arcgisRest';
import { FormProblem } from '../ui/FormProblem';
import { addLayerProblem } from './webData';
import '../ui/localSources.css';

export function ArcGISSource({ onAdd }: SourceFormProps) {
  const [address, setAddress] = useState('');
  const [token, setToken] = useState('');
  const [layers, setLayers] = useState<ArcGISLayerInfo[] | null>(null);
  const [chosen, setChosen] = useState<number | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  const list = async () => {
    setProblem(null);
    setLayers(null);
    setBusy('Listing…');
    try {
      const found = await listServiceLayers(address, token);
      if (!found.length) throw new Error('The service lists no layers.');
      setLayers(found);
      setChosen(found[0].id);
    } catch (error) {
      setProblem(addLayerProblem(error));
    } finally {
      setBusy(null);
    }
  };

  const add = async () => {
    const layer = layers?.find((l) => l.id === chosen);
    if (!layer) return;
    setProblem(null);
    setBusy('Reading features…');
    try {
      const data = await readLayerFeatures(address, layer.id, token, (count) => setBusy(`Read ${count} features…`));
      onAdd(layer.name, data);
    } catch (error) {
      setProblem(addLayerProblem(error) || errorMessage(error));
    } finally {
      setBusy(null);
    }
  };

  return (
    <form
      class="source-body"
      onSubmit={(e) => {
        e.preventDefault();
        void (layers ? add() : list());
      }}
    >
      <p>The address of an ArcGIS FeatureServer or MapServer. Its layers are listed and one is added with its features.</p>
      <label class="text-field">
        <span>Service address</span>
        <input
          type="url"
          required
          value={address}
          onInput={(e) => {
            setAddress(e.currentTarget.value);
            setLayers(null);
          }}
        />
      </label>
      <label class="text-field">
        <span>Token (secured services only)</span>
        <input type="password" autoComplete="off" value={token} onInput={(e) => setToken(e.currentTarget.value)} />
      </label>
      {layers && (
        <label class="text-field">
          <span>Layer</span>
          <select value={chosen ?? undefined} onChange={(e) => setChosen(Number(e.currentTarget.value))}>
            {layers.map((layer) => (
              <option key={layer.id} value={layer.id}>
                {layer.name}
                {layer.geometryType ? ` (${layer.geometryType.replace(/^esriGeometry/, '')})` : ''}
              </option>
            ))}
          </select>
        </label>
      )}
      <div class="form-actions">
        {layers && (
          <button type="button" class="button" disabled={!!busy} onClick={() => void list()}>
            List again
          </button>
        )}
        <button type="submit" class="button button-primary" disabled={!!busy}>
          {busy ?? (layers ? 'Add layer' : 'List layers')}
        </button>
      </div>
      <FormProblem text={problem} />
    </form>
  );
}
