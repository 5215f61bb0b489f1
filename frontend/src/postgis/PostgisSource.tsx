import { rememberPostgresConnection } from '../credentials/postgresConnections';
import { useEffect, useRef, useState } from 'preact/hooks';
import { ConnectionStringField, LayerNameField } from '../ui/FormFields';
import { SavedConnectionField } from './SavedConnectionField';
import { FormProblem } from '../ui/FormProblem';
import '../ui/localSources.css';
import { NO_FEATURES, type SourceFormProps } from '../layers/model';
import { errorMessage, logFailure } from '../log';
import { invoke, isMobileDevice, isNativeShell } from '../native/bridge';
import { connectionStringOf, SSL_MODES, type ConnectionFields } from './connectionString';
import {
  disconnectConnection,
  isConnectionInUse,
  noteLayerAdded,
  registerConnection,
} from './connections';
import { postgisTilesLayer, type PostgisSourceInfo } from './postgisLayer';
import { foundTablesStatus, tableKey, tableOptionText, type SpatialTable } from './spatialTables';
import './postgis.css';

const NOTICE_START = 'Loads read-only vector tiles rendered by the database (PostGIS 3.0 or later).';
const NOTICE_NETWORK =
  'This device connects to PostgreSQL directly, so the server must be reachable from its network.';
const NOTICE_EDITABLE = 'Editable layers need Quillmor Desktop.';
const NOTICE_TLS =
  'The connection is encrypted when the server supports it, but the server certificate is only checked with sslmode=verify-ca or verify-full.';
const WEB_ONLY =
  'PostgreSQL layers are only available in the Quillmor Desktop and mobile apps. The web app cannot connect to a database directly.';
const CONNECT_FAILED = 'Could not connect to PostgreSQL.';

type Entry = 'fields' | 'string';

const NO_FIELDS: ConnectionFields = {
  host: 'localhost',
  port: '5432',
  database: '',
  user: '',
  password: '',
  sslMode: 'prefer',
  rootCertificate: '',
};

interface Connected {
  connection: string;
  tables: SpatialTable[];
}

/** The PostgreSQL tab of Add data: tables of a PostGIS database as vector tiles rendered by the database. */
export function PostgisSource({ onAdd }: SourceFormProps) {
  const [entry, setEntry] = useState<Entry>('fields');
  const [fields, setFields] = useState<ConnectionFields>(NO_FIELDS);
  const [text, setText] = useState('');
  const [defaultSrid, setDefaultSrid] = useState('');
  const [connected, setConnected] = useState<Connected | null>(null);
  const [selected, setSelected] = useState<string>('');
  const [layerName, setLayerName] = useState('');
  const [status, setStatus] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const runs = useRef(0);
  // Every string connected in this form, so their pools can go when it closes.
  const connectedHere = useRef(new Set<string>());

  useEffect(
    () => () => {
      for (const connection of connectedHere.current)
        if (!isConnectionInUse(connection)) disconnectConnection(connection);
    },
    [],
  );

  if (!isNativeShell()) return <p class="source-body source-coming">{WEB_ONLY}</p>;

  const connection = (entry === 'string' ? text : connectionStringOf(fields)).trim();
  // A change to the string or the SRID after a connect clears the tables.
  const changed = () => {
    setConnected(null);
    setSelected('');
    setStatus(null);
  };
  const setField = (name: keyof ConnectionFields, value: string) => {
    setFields((current) => ({ ...current, [name]: value }));
    changed();
  };

  const connect = async () => {
    setProblem(null);
    if (!connection) {
      setProblem('Enter a PostgreSQL connection string.');
      return;
    }
    runs.current += 1;
    const run = runs.current;
    setConnected(null);
    setStatus('Reading spatial tables…');
    setBusy(true);
    try {
      const tables = await invoke<SpatialTable[]>('postgis_tiles_list_sources', {
        connection,
        defaultSrid: defaultSrid.trim() || null,
      });
      if (run !== runs.current) return;
      for (const earlier of connectedHere.current)
        if (earlier !== connection && !isConnectionInUse(earlier)) disconnectConnection(earlier);
      connectedHere.current.add(connection);
      // A connection that worked is kept among the saved ones (in the keyring inside the app).
      rememberPostgresConnection(connection);
      setConnected({ connection, tables });
      setSelected(tables.length ? tableKey(tables[0]) : '');
      setStatus(foundTablesStatus(tables.length));
    } catch (error) {
      if (run !== runs.current) return;
      setStatus(null);
      setProblem(errorMessage(error) || CONNECT_FAILED);
    } finally {
      if (run === runs.current) setBusy(false);
    }
  };

  const add = async () => {
    setProblem(null);
    if (!connected) {
      setProblem('Connect to PostgreSQL first.');
      return;
    }
    const table = connected.tables.find((t) => tableKey(t) === selected);
    if (!table) {
      setProblem('Select a table to load.');
      return;
    }
    setBusy(true);
    try {
      const srid = defaultSrid.trim() || null;
      const info = await invoke<PostgisSourceInfo>('postgis_tiles_source_info', {
        source: {
          connection: connected.connection,
          defaultSrid: srid,
          schema: table.schema,
          table: table.table,
          geometryColumn: table.geometryColumn,
        },
      });
      const label = registerConnection(connected.connection);
      const [{ default: maplibre }, { registerPostgisProtocol }] = await Promise.all([
        import('../maplibre/maplibre'),
        import('./tileProtocol'),
      ]);
      registerPostgisProtocol(maplibre);
      const { name, display } = postgisTilesLayer(info, table, label, srid, layerName);
      noteLayerAdded(label);
      onAdd(name, NO_FEATURES, { display });
    } catch (error) {
      logFailure('Adding a PostGIS tiles layer failed', error);
      setProblem(errorMessage(error) || CONNECT_FAILED);
    } finally {
      setBusy(false);
    }
  };

  const chosen = connected?.tables.find((t) => tableKey(t) === selected);
  const notice = [NOTICE_START, NOTICE_NETWORK, ...(isMobileDevice() ? [NOTICE_EDITABLE] : []), NOTICE_TLS].join(' ');

  return (
    <form
      class="source-body postgis-form"
      onSubmit={(e) => {
        e.preventDefault();
        void add();
      }}
    >
      <p>{notice}</p>
      <div class="tabs choices" role="radiogroup" aria-label="How to enter the connection">
        <label class="tab">
          <input type="radio" name="pg-entry" checked={entry === 'fields'} onChange={() => (setEntry('fields'), changed())} />{' '}
          Connection details
        </label>
        <label class="tab">
          <input type="radio" name="pg-entry" checked={entry === 'string'} onChange={() => (setEntry('string'), changed())} />{' '}
          Connection string
        </label>
      </div>
      {entry === 'fields' ? (
        <div class="postgis-fields">
          <label class="text-field">
            <span>Host</span>
            <input type="text" value={fields.host} onInput={(e) => setField('host', e.currentTarget.value)} />
          </label>
          <label class="text-field">
            <span>Port</span>
            <input type="text" inputMode="numeric" value={fields.port} onInput={(e) => setField('port', e.currentTarget.value)} />
          </label>
          <label class="text-field">
            <span>Database</span>
            <input type="text" value={fields.database} onInput={(e) => setField('database', e.currentTarget.value)} />
          </label>
          <label class="text-field">
            <span>User</span>
            <input type="text" autoComplete="off" value={fields.user} onInput={(e) => setField('user', e.currentTarget.value)} />
          </label>
          <label class="text-field">
            <span>Password</span>
            <input
              type="password"
              autoComplete="off"
              value={fields.password}
              onInput={(e) => setField('password', e.currentTarget.value)}
            />
          </label>
          <label class="text-field">
            <span>SSL mode</span>
            <select value={fields.sslMode} onChange={(e) => setField('sslMode', e.currentTarget.value)}>
              {SSL_MODES.map((mode) => (
                <option key={mode.value} value={mode.value}>
                  {mode.label}
                </option>
              ))}
            </select>
          </label>
          {fields.sslMode.startsWith('verify-') && (
            <label class="text-field">
              <span>Root certificate file (blank: the system's authorities)</span>
              <input
                type="text"
                value={fields.rootCertificate}
                onInput={(e) => setField('rootCertificate', e.currentTarget.value)}
              />
            </label>
          )}
        </div>
      ) : (
        <>
          <SavedConnectionField
            onPick={(connection) => {
              setText(connection);
              changed();
            }}
          />
          <ConnectionStringField
            value={text}
            onChange={(value) => {
              setText(value);
              changed();
            }}
          />
        </>
      )}
      <label class="text-field">
        <span>Default SRID</span>
        <input
          type="text"
          inputMode="numeric"
          placeholder="Only for tables without one, for example 4326"
          value={defaultSrid}
          onInput={(e) => {
            setDefaultSrid(e.currentTarget.value);
            changed();
          }}
        />
      </label>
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
      {connected && connected.tables.length > 0 && (
        <>
          <label class="text-field">
            <span>Table</span>
            <select value={selected} onChange={(e) => setSelected(e.currentTarget.value)}>
              {connected.tables.map((table) => (
                <option key={tableKey(table)} value={tableKey(table)}>
                  {tableOptionText(table, connected.tables)}
                </option>
              ))}
            </select>
          </label>
          {chosen && (
            <p class="source-facts" data-testid="postgis-table-facts">
              {chosen.geometryType}, SRID {chosen.srid || 'none'}
            </p>
          )}
          <LayerNameField value={layerName} onChange={setLayerName} />
        </>
      )}
      <FormProblem text={problem} />
      <div class="form-actions">
        <button type="submit" class="button button-primary" disabled={busy}>
          Add layer
        </button>
      </div>
    </form>
  );
}
