import { useState } from 'preact/hooks';
import { canSaveToSource, hasEditsToSave, saveLayerEdits } from '../localData/saveToSource';
import { errorMessage } from '../log';
import { hasUnsavedPostgisEdits, isEditablePostgisLayer, saveEditsToPostgis } from '../postgis/editableTables';
import { drawnInOwnColours, type UserLayer } from '../layers/model';
import { WmsLegend } from './WmsLegend';
import '../ui/localSources.css';

export interface LayerActions {
  setVisible(id: string, visible: boolean): void;
  setOpacity(id: string, opacity: number): void;
  move(id: string, step: -1 | 1): void;
  remove(id: string): void;
  /** Replaces the layer's features and metadata (an editable table read again after a save). */
  update(id: string, change: Pick<UserLayer, 'data' | 'metadata' | 'savedData'>): void;
  /** The layer's features are now what its source file holds. */
  markSaved(id: string, data: UserLayer['data']): void;
  /** The user chooses the layer's file again; the layer is drawn from it in its place. */
  chooseSourceAgain(id: string): void;
  /** The user takes the features the layer's file gives now in place of those the project saved. */
  readFileAsItIsNow(id: string): void;
}

const overwritesOutsideChange = (name: string) =>
  `The file of “${name}” changed since the project was saved. Saving writes this layer's features over that change. Save anyway?`;
const NOT_WRITTEN_OVER = "Nothing was saved: the file keeps its change. Press “Read file as it is now” to take the file's features.";

function SaveToSource({ layer, onSaved }: { layer: UserLayer; onSaved(data: UserLayer['data']): void }) {
  const [status, setStatus] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const save = async () => {
    // The file changed since the project kept these features: writing them goes over that change only when asked.
    if (layer.fileReadsOtherwise && !window.confirm(overwritesOutsideChange(layer.name))) {
      setStatus(NOT_WRITTEN_OVER);
      return;
    }
    setSaving(true);
    const outcome = await saveLayerEdits(layer);
    setStatus(outcome.status);
    if (outcome.saved) onSaved(layer.data);
    setSaving(false);
  };
  return (
    <div class="layer-save">
      {hasEditsToSave(layer) && (
        <button type="button" class="button" disabled={saving} onClick={() => void save()}>
          Save edits to source
        </button>
      )}
      {status && (
        <p class="layer-status" role="status">
          {status}
        </p>
      )}
    </div>
  );
}

function SaveToPostgis({ layer, actions }: { layer: UserLayer; actions: LayerActions }) {
  const [status, setStatus] = useState<string[]>([]);
  const [failed, setFailed] = useState(false);
  const [saving, setSaving] = useState(false);
  const save = async () => {
    setSaving(true);
    try {
      const outcome = await saveEditsToPostgis(layer);
      if (outcome.change) actions.update(layer.id, outcome.change);
      setStatus(outcome.warning ? [outcome.message, outcome.warning] : [outcome.message]);
      setFailed(false);
    } catch (error) {
      setStatus([errorMessage(error) || 'Could not save edits to PostGIS']);
      setFailed(true);
    } finally {
      setSaving(false);
    }
  };
  return (
    <div class="layer-save">
      {hasUnsavedPostgisEdits(layer) && (
        <button type="button" class="button" disabled={saving} onClick={() => void save()}>
          Save edits to PostGIS table
        </button>
      )}
      {status.map((text, index) => (
        <p key={text} class={failed || index > 0 ? 'layer-status form-error' : 'layer-status'} role="status">
          {text}
        </p>
      ))}
    </div>
  );
}

function LayerRow({ layer, first, last, actions }: { layer: UserLayer; first: boolean; last: boolean; actions: LayerActions }) {
  const percent = Math.round(layer.opacity * 100);
  return (
    <li class="layer-row">
      <div class="layer-heading">
        <input
          type="checkbox"
          checked={layer.visible}
          aria-label={`Show ${layer.name}`}
          onChange={(e) => actions.setVisible(layer.id, e.currentTarget.checked)}
        />
        {drawnInOwnColours(layer) ? (
          <span class="layer-swatch own-colours" />
        ) : (
          <span class="layer-swatch" style={{ background: layer.color }} />
        )}
        <span class="layer-name" title={layer.name}>
          {layer.name}
        </span>
        <button type="button" class="icon-button" aria-label={`Move ${layer.name} up`} disabled={first} onClick={() => actions.move(layer.id, -1)}>
          ↑
        </button>
        <button type="button" class="icon-button" aria-label={`Move ${layer.name} down`} disabled={last} onClick={() => actions.move(layer.id, 1)}>
          ↓
        </button>
        <button type="button" class="icon-button" aria-label={`Remove ${layer.name}`} onClick={() => actions.remove(layer.id)}>
          ×
        </button>
      </div>
      <label class="layer-opacity">
        <span>Opacity</span>
        <input
          type="range"
          min={0}
          max={100}
          value={percent}
          aria-label={`Opacity of ${layer.name}`}
          onInput={(e) => actions.setOpacity(layer.id, Number(e.currentTarget.value) / 100)}
        />
        <span class="layer-opacity-value">{percent}%</span>
      </label>
      {layer.display?.kind === 'web-tiles' && layer.display.wms?.legendUrl && (
        <WmsLegend url={layer.display.wms.legendUrl} name={layer.name} />
      )}
      {layer.sourceProblem && (
        <p class="layer-status form-error" role="status" data-testid="layer-source-problem">
          {layer.sourceProblem}
        </p>
      )}
      {layer.chooseSourceAgain && (
        <button
          type="button"
          class="button"
          aria-label={`Choose the file of ${layer.name}`}
          onClick={() => actions.chooseSourceAgain(layer.id)}
        >
          Choose file…
        </button>
      )}
      {layer.fileReadsOtherwise && (
        <button
          type="button"
          class="button"
          aria-label={`Read the file of ${layer.name} as it is now`}
          onClick={() => actions.readFileAsItIsNow(layer.id)}
        >
          Read file as it is now
        </button>
      )}
      {canSaveToSource(layer) && <SaveToSource layer={layer} onSaved={(data) => actions.markSaved(layer.id, data)} />}
      {isEditablePostgisLayer(layer) && <SaveToPostgis layer={layer} actions={actions} />}
    </li>
  );
}

export function LayerPanel({ layers, actions }: { layers: UserLayer[]; actions: LayerActions }) {
  return (
    <aside class="panel layer-panel" aria-label="Layers">
      <h2>Layers</h2>
      {layers.length === 0 ? (
        <p class="panel-empty">No layers yet. Use Add data to put your own data on the map.</p>
      ) : (
        <ul class="layer-list">
          {layers.map((layer, index) => (
            <LayerRow key={layer.id} layer={layer} first={index === 0} last={index === layers.length - 1} actions={actions} />
          ))}
        </ul>
      )}
    </aside>
  );
}
