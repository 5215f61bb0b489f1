import { useEffect, useRef, useState } from 'preact/hooks';
import { usePanelDismiss } from '../ui/dismiss';
import { errorMessage, logFailure } from '../log';
import { isNativeShell } from '../native/bridge';
import { jupyterClientUrl, jupyterLabUrl, type JupyterServer } from '../native/jupyter';
import { frameOriginOf, startFrameBridge } from './frameBridge';
import { startNotebookServer } from './serverActions';
import './servers.css';

const THEME_COMMAND = 'apputils:change-theme';
const THEME_RETRIES = 40;

type LabApp = { commands?: { hasCommand(id: string): boolean; execute(id: string, args: unknown): unknown } };

/**
 * Gives the notebook page the page's theme once its application is there,
 * trying every 250 ms; a frame of another origin ends the attempts at once.
 */
function applyTheme(frame: HTMLIFrameElement): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const attempt = (left: number) => {
    try {
      const lab = (frame.contentWindow as (Window & { jupyterapp?: LabApp }) | null)?.jupyterapp;
      if (lab?.commands?.hasCommand(THEME_COMMAND)) {
        void lab.commands.execute(THEME_COMMAND, { theme: 'JupyterLab Light' });
        return;
      }
    } catch {
      return;
    }
    if (left > 0) timer = setTimeout(() => attempt(left - 1), 250);
  };
  attempt(THEME_RETRIES);
  return () => clearTimeout(timer);
}

/** The notebook server in a frame of the window; outside the shell, the in-page notebooks. */
export function NotebookPanel({ onClose }: { onClose: () => void }) {
  const panel = usePanelDismiss<HTMLElement>(onClose);
  const [server, setServer] = useState<JupyterServer | null>(null);
  const [address, setAddress] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [copied, setCopied] = useState(false);
  const frame = useRef<HTMLIFrameElement>(null);

  useEffect(() => {
    // Notebooks run on the notebook server, which only the desktop program starts.
    if (!isNativeShell()) return undefined;
    let live = true;
    startNotebookServer().then(
      (started) => {
        if (!live) return;
        setServer(started);
        setAddress(jupyterLabUrl(started));
      },
      (failure: unknown) => live && setError(errorMessage(failure) || 'Failed to load the notebook.'),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!address) return undefined;
    return startFrameBridge(window, () => frame.current?.contentWindow ?? null, frameOriginOf(address, location.href));
  }, [address]);

  useEffect(() => (loaded && frame.current ? applyTheme(frame.current) : undefined), [loaded]);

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
    <section ref={panel} class="notebook-panel" aria-label="Notebooks" data-testid="notebook-panel">
      <header>
        <strong>Notebooks</strong>
        {!loaded && !error && isNativeShell() && <span>Loading notebook…</span>}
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
      {!isNativeShell() ? (
        <p class="server-note notebook-note">
          Notebooks run on a notebook server on your computer, which Quillmor Desktop starts. They are not available in the
          browser.
        </p>
      ) : error ? (
        <p class="form-error" role="alert">
          {error}
        </p>
      ) : (
        address && (
          <iframe ref={frame} title="Notebooks" src={address} onLoad={() => setLoaded(true)} data-testid="notebook-frame" />
        )
      )}
    </section>
  );
}
