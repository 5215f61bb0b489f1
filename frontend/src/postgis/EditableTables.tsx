import { useRef, useState } from 'preact/hooks';
import type { SourceFormProps } from '../layers/model';
import { LayerNameField } from '../ui/FormFields';
import { FormProblem } from '../ui/FormProblem';
import { rememberPostgresConnection } from '../credentials/postgresConnections';
import { errorMessage } from '../log';
import type { PostgisTableInfo } from '../processingServer/client';
import { editableTablesStatus, listEditableTables, preselectedTable, readEditableLayer } from './editableTables';

const CONNECT_FAILED = 'Could not connect to PostgreSQL.';

const tableOf = (t: Pick<PostgisTableInfo, 'schema' | 'table'>) => JSON.stringify([t.schema, t.table]);
const shownName = (t: PostgisTableInfo) => (t.schema === 'public' ? t.table : `${t.schema}.${t.table}`);

/** The editable mode of the PostgreSQL tab: a table read into a layer whose edits can be saved back. */
export function EditableTables({ connection, onAdd }: { connection: string } & SourceFormProps) {
  const [tables, setTables] = useState<PostgisTableInfo[] | null>(null);
  const [connectedTo, setConnectedTo] = useState('');
  const [table, setTable] = useState('');
  const [column, setColumn] = useState('');
  const [layerName, setLayerName] = useState('');
  const [status, setStatus] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const runs = useRef(0);

  const connect = async () => {
    setProblem(null);
    if (!connection) return setProblem('Enter a PostgreSQL connection string.');
    runs.current += 1;
    const run = runs.current;
    setTables(null);
    setStatus('Reading spatial tables…');
    setBusy(true);
    try {
      const found = await listEditableTables(connection);
      if (run !== runs.current) return;
      rememberPostgresConnection(connection);
      const first = preselectedTable(found);
      setTables(found);
      setConnectedTo(connection);
      setTable(first ? tableOf(first) : '');
      setColumn(first?.geometry_column ?? '');
      setStatus(editableTablesStatus(found));
    } catch (error) {
      if (run !== runs.current) return;
      setStatus(null);
      setProblem(errorMessage(error) || CONNECT_FAILED);
    } finally {
      if (run === runs.current) setBusy(false);
    }
  };

  const distinct = (tables ?? []).filter((t, i, all) => all.findIndex((o) => tableOf(o) === tableOf(t)) === i);
  const columns = (tables ?? []).filter((t) => tableOf(t) === table);
  const chosen = columns.find((t) => t.geometry_column === column) ?? columns[0];

  const add = async () => {
    setProblem(null);
    if (!chosen || connectedTo !== connection) return setProblem('Connect to PostgreSQL first.');
    if (!chosen.primary_key) return setProblem('Select a table with a primary key.');
    setBusy(true);
    try {
      const { data, extras } = await readEditableLayer(connection, chosen);
      onAdd(layerName.trim() || chosen.table, data, extras);
    } catch (error) {
      setProblem(errorMessage(error) || 'Could not read PostGIS table');
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="postgis-editable" data-testid="postgis-editable">
      <div class="form-actions">
        <button type="button" class="button" disabled={busy} onClick={() => void connect()}>
          Connect
        </button>
      </div>
      {status && (
        <p class="source-facts" role="status">
          {status}
        </p>
      )}
      {tables && distinct.length > 0 && (
        <>
          <label class="text-field">
            <span>Table</span>
            <select
              value={table}
              onChange={(e) => {
                const key = e.currentTarget.value;
                setTable(key);
                setColumn((tables.find((t) => tableOf(t) === key) ?? tables[0]).geometry_column);
              }}
            >
              {distinct.map((t) => (
                <option key={tableOf(t)} value={tableOf(t)} disabled={!t.primary_key}>
                  {t.primary_key ? shownName(t) : `${shownName(t)} (read-only: no primary key)`}
                </option>
              ))}
            </select>
          </label>
          {columns.length > 1 && (
            <label class="text-field">
              <span>Geometry column</span>
              <select value={chosen?.geometry_column ?? ''} onChange={(e) => setColumn(e.currentTarget.value)}>
                {columns.map((t) => (
                  <option key={t.geometry_column} value={t.geometry_column}>
                    {`${t.geometry_column}, ${t.geometry_type}, EPSG:${t.srid}`}
                  </option>
                ))}
              </select>
            </label>
          )}
          <LayerNameField value={layerName} onChange={setLayerName} />
        </>
      )}
      <FormProblem text={problem} />
      <div class="form-actions">
        <button type="button" class="button button-primary" disabled={busy} onClick={() => void add()}>
          Add editable layer
        </button>
      </div>
    </div>
  );
}
