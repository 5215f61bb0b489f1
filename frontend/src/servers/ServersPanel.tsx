import { useEffect, useState } from 'preact/hooks';
import { errorMessage } from '../log';
import { invoke, isNativeShell } from '../native/bridge';
import { startJupyterServer, stopJupyterServer } from '../native/jupyter';
import { startProcessingServer, stopProcessingServer } from '../native/processingServer';
import {
  failedStatus,
  setServerStatus,
  subscribeServerStatuses,
  type ServerId,
  type ServerStatus,
} from './serverStatus';
import './servers.css';

const TITLES: Record<ServerId, string> = {
  processing: 'Processing server',
  notebook: 'Notebook server',
  martin: 'Martin tile server',
};

async function startServer(id: ServerId): Promise<void> {
  setServerStatus(id, {
    state: 'starting',
    note: 'Starting… the first start may download and install its runtime.',
  });
  try {
    if (id === 'processing') {
      const info = await startProcessingServer();
      setServerStatus(id, { state: 'running', address: info.baseUrl });
    } else if (id === 'notebook') {
      if (!isNativeShell()) throw new Error('The notebook server requires Quillmor Desktop.');
      const server = await startJupyterServer();
      setServerStatus(id, { state: 'running', address: server.url });
    }
  } catch (error) {
    setServerStatus(id, failedStatus(errorMessage(error) || `Could not start the ${TITLES[id].toLowerCase()}.`));
  }
}

async function stopServer(id: ServerId): Promise<void> {
  try {
    if (id === 'processing') await stopProcessingServer();
    else if (id === 'notebook') await stopJupyterServer();
    else await invoke('stop_martin_server');
    setServerStatus(id, { state: 'stopped' });
  } catch (error) {
    const fallback = id === 'processing' ? 'Could not stop Quillmor sidecar.' : 'Could not stop Martin.';
    setServerStatus(id, failedStatus(errorMessage(error) || fallback));
  }
}

function StatusLine({ status }: { status: ServerStatus }) {
  switch (status.state) {
    case 'stopped':
      return <span class="server-state">Stopped</span>;
    case 'starting':
      return <span class="server-state server-starting">{status.note}</span>;
    case 'running':
      return (
        <span class="server-state server-running">
          Running at <code>{status.address}</code>
        </span>
      );
    case 'failed':
      return (
        <div class="server-state server-failed">
          <span>{status.message}</span>
          {status.lastLines && <pre class="server-log">{status.lastLines}</pre>}
        </div>
      );
  }
}

export interface ServersPanelProps {
  onClose: () => void;
  onOpenNotebook: () => void;
}

/** Each local server's state, with its Start and Stop buttons. */
export function ServersPanel({ onClose, onOpenNotebook }: ServersPanelProps) {
  const [statuses, setStatuses] = useState<Readonly<Record<ServerId, ServerStatus>> | null>(null);
  useEffect(() => subscribeServerStatuses(setStatuses), []);
  if (!statuses) return null;
  const native = isNativeShell();
  return (
    <aside class="servers-panel" aria-label="Servers" data-testid="servers-panel">
      <header class="servers-header">
        <h2>Servers</h2>
        <button type="button" class="button" onClick={onClose} aria-label="Close the Servers panel">
          ×
        </button>
      </header>
      {!native && <p class="server-note">Local servers are available in Quillmor Desktop only.</p>}
      {(Object.keys(TITLES) as ServerId[]).map((id) => {
        const status = statuses[id];
        const busy = status.state === 'starting';
        return (
          <section key={id} class="server-row" data-server={id} data-state={status.state}>
            <h3>{TITLES[id]}</h3>
            <StatusLine status={status} />
            <div class="server-actions">
              {id !== 'martin' && (
                <button type="button" class="button" disabled={busy} onClick={() => void startServer(id)}>
                  Start
                </button>
              )}
              <button
                type="button"
                class="button"
                disabled={!native || busy || status.state === 'stopped'}
                onClick={() => void stopServer(id)}
              >
                Stop
              </button>
              {id === 'notebook' && status.state === 'running' && (
                <button type="button" class="button" onClick={onOpenNotebook}>
                  Open notebooks
                </button>
              )}
            </div>
          </section>
        );
      })}
    </aside>
  );
}
