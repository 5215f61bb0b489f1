import { useEffect, useState } from 'preact/hooks';
import { usePanelDismiss } from '../ui/dismiss';
import { isNativeShell } from '../native/bridge';
import { startServer, stopServer } from './serverActions';
import { subscribeServerStatuses, type ServerId, type ServerStatus } from './serverStatus';
import './servers.css';

const TITLES: Record<ServerId, string> = {
  processing: 'Processing server',
  notebook: 'Notebook server',
  martin: 'Martin tile server',
};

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
  const panel = usePanelDismiss<HTMLElement>(onClose);
  if (!statuses) return null;
  const native = isNativeShell();
  return (
    <aside ref={panel} class="servers-panel" aria-label="Servers" data-testid="servers-panel">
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
        // Outside the desktop program nothing can be started; a running server is not started twice.
        const startable = native && !busy && status.state !== 'running';
        return (
          <section key={id} class="server-row" data-server={id} data-state={status.state}>
            <h3>{TITLES[id]}</h3>
            <StatusLine status={status} />
            <div class="server-actions">
              {id !== 'martin' && (
                <button type="button" class="button" disabled={!startable} onClick={() => void startServer(id as Exclude<ServerId, 'martin'>)}>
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
              {id === 'martin' && status.state === 'stopped' && (
                <span class="server-note">Started from Add data → PostgreSQL.</span>
              )}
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
