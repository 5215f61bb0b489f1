import { useEffect, useState } from 'preact/hooks';
import { errorMessage, logFailure } from '../log';
import { isNativeShell } from '../native/bridge';
import { jupyterClientUrl, jupyterLabUrl, startJupyterServer, type JupyterServer } from '../native/jupyter';
import { setServerStatus } from './serverStatus';

/** The notebook server in a frame of the window; outside the shell, the in-page notebooks. */
export function NotebookPanel({ onClose }: { onClose: () => void }) {
  const [server, setServer] = useState<JupyterServer | null>(null);
  const [address, setAddress] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    if (!isNativeShell()) {
      setAddress('/jupyterlite/lab/index.html');
      return;
    }
    let live = true;
    startJupyterServer().then(
      (started) => {
        if (!live) return;
        setServer(started);
        setAddress(jupyterLabUrl(started));
        setServerStatus('notebook', { state: 'running', address: started.url });
      },
      (failure: unknown) => live && setError(errorMessage(failure) || 'Failed to load the notebook.'),
    );
    return () => {
      live = false;
    };
  }, []);

  const copy = () => {
    if (!server) return;
    navigator.clipboard.writeText(jupyterClientUrl(server)).then(
      () => {
        setCopied(true);
        setTimeout(() => setCopied(false), 2000);
      },
      (failure: unknown) => logFailure('Could not copy the Jupyter server URL', failure),
    );
  };

  return (
    <section class="notebook-panel" aria-label="Notebooks" data-testid="notebook-panel">
      <header>
        <strong>Notebooks</strong>
        {!loaded && !error && <span>Loading notebook…</span>}
        {server && (
          <button type="button" class="button" onClick={copy}>
            {copied ? 'Server URL copied' : 'Copy the server URL for external clients (VS Code…)'}
          </button>
        )}
        <span class="toolbar-spacer" />
        <button type="button" class="button" onClick={onClose} aria-label="Close notebooks">
          ×
        </button>
      </header>
      {error ? (
        <p class="form-problem">{error}</p>
      ) : (
        address && <iframe title="Notebooks" src={address} onLoad={() => setLoaded(true)} data-testid="notebook-frame" />
      )}
    </section>
  );
}
