import { useEffect, useState } from 'preact/hooks';
import { ConnectionStringField, LayerNameField } from '../ui/FormFields';
import { SavedConnectionField } from '../postgis/SavedConnectionField';
import { FormProblem } from '../ui/FormProblem';
import { NO_FEATURES, type SourceFormProps } from '../layers/model';
import { errorMessage } from '../log';
import { isDesktopShell, isNativeShell } from '../native/bridge';
import { EditableTables } from '../postgis/EditableTables';
import {
  addMartinLayer,
  connectMartin,
  currentMartinForm,
  resetMartinForm,
  selectMartinSource,
  stopMartin,
  subscribeMartinForm,
  type MartinFormState,
} from './martinSession';
import { useKeptChoice } from '../ui/useKeptChoice';
import '../ui/localSources.css';
import './servers.css';

/**
 * PostgreSQL tables as read-only vector tiles, served by a local Martin
 * server; on the desktop, or as editable layers read through the processing
 * server ("Editable layer").
 */
type Mode = 'tiles' | 'editable';
const lastMode: { value: Mode } = { value: 'tiles' };

export function MartinSource({ onAdd }: SourceFormProps) {
  const [mode, setMode] = useKeptChoice(lastMode);
  const [form, setForm] = useState<MartinFormState>(currentMartinForm);
  const [connection, setConnection] = useState('');
  const [srid, setSrid] = useState('');
  const [layerName, setLayerName] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => subscribeMartinForm(setForm), []);

  if (!isNativeShell()) {
    return (
      <div class="source-body">
        <p>
          PostgreSQL layers are only available in the Quillmor Desktop and mobile apps. The web app cannot connect to a
          database directly.
        </p>
        <button type="button" class="button" disabled>
          Connect
        </button>
      </div>
    );
  }

  const changeConnection = (text: string) => {
    setConnection(text);
    if (text.trim()) resetMartinForm();
  };
  const modes = isDesktopShell() && (
    <div class="tabs choices" role="radiogroup" aria-label="How to load the table">
      <label class="tab">
        <input type="radio" name="martin-mode" checked={mode === 'tiles'} onChange={() => setMode('tiles')} /> Vector tiles
      </label>
      <label class="tab">
        <input type="radio" name="martin-mode" checked={mode === 'editable'} onChange={() => setMode('editable')} /> Editable layer
      </label>
    </div>
  );
  const connectionField = (
    <>
      <SavedConnectionField onPick={changeConnection} />
      <ConnectionStringField value={connection} onChange={changeConnection} />
    </>
  );

  if (mode === 'editable')
    return (
      <div class="source-body" data-testid="martin-form">
        {modes}
        <p>Reads a PostGIS table into a layer whose edits can be saved back to the table, through the processing server.</p>
        {connectionField}
        <EditableTables connection={connection.trim()} onAdd={onAdd} />
      </div>
    );

  const connect = () => {
    setProblem(null);
    void connectMartin(connection, srid);
  };
  const add = async (event: Event) => {
    event.preventDefault();
    setProblem(null);
    try {
      const { name, display } = await addMartinLayer(layerName);
      onAdd(name, NO_FEATURES, { display });
    } catch (error) {
      setProblem(errorMessage(error));
    }
  };

  return (
    <form class="source-body" onSubmit={(event) => void add(event)} data-testid="martin-form">
      {modes}
      <p>Loads a PostGIS table as read-only vector tiles, served by a local Martin tile server.</p>
      {connectionField}
      <label class="text-field">
        <span>Default SRID (optional)</span>
        <input type="text" inputMode="numeric" value={srid} onInput={(e) => setSrid(e.currentTarget.value)} />
      </label>
      <div class="form-actions">
        <button type="button" class="button" disabled={form.connecting} onClick={connect}>
          Connect
        </button>
      </div>
      {form.status && (
        <p class="source-facts" role="status" data-testid="martin-status">
          {form.status}
        </p>
      )}
      <FormProblem text={form.error ?? problem} />
      {form.server && (
        <div class="martin-running">
          <span>Martin is running on port {form.server.port}.</span>
          <button type="button" class="button" onClick={() => void stopMartin()}>
            Stop
          </button>
        </div>
      )}
      {form.sources.length > 0 && (
        <>
          <label class="text-field">
            <span>Source</span>
            <select value={form.selectedId ?? ''} onChange={(e) => selectMartinSource(e.currentTarget.value)}>
              {form.sources.map((source) => (
                <option key={source.id} value={source.id}>
                  {source.name}
                </option>
              ))}
            </select>
          </label>
          <LayerNameField value={layerName} onChange={setLayerName} />
        </>
      )}
      <div class="form-actions">
        <button type="submit" class="button button-primary">
          Add layer
        </button>
      </div>
    </form>
  );
}
