// The Downloads panel: a person enters an address, chooses the folder files
// go into (or is asked for each file), and sees each download's progress,
// size and rate, can cancel it, and reads where a finished one was saved.
import { useEffect, useState } from 'preact/hooks';
import { DialogHeader } from '../ui/DialogHeader';
import { useModalDialog } from '../ui/dismiss';
import { FormProblem } from '../ui/FormProblem';
import { errorMessage } from '../log';
import {
  cancelDownload,
  chooseDownloadFolder,
  clearFinishedDownloads,
  currentDownloads,
  downloadFolder,
  formatBytes,
  startDownload,
  subscribeDownloads,
  type DownloadEntry,
} from './downloads';
import './downloads.css';

function progressText(entry: DownloadEntry): string {
  const size = entry.total !== null ? `${formatBytes(entry.received)} of ${formatBytes(entry.total)}` : formatBytes(entry.received);
  return `${size} · ${formatBytes(Math.round(entry.rate))}/s`;
}

function DownloadRow({ entry }: { entry: DownloadEntry }) {
  const percent = entry.total ? Math.min(100, Math.floor((entry.received * 100) / entry.total)) : null;
  return (
    <li class="download-row" data-state={entry.state}>
      <div class="download-heading">
        <span class="download-name" title={entry.url}>
          {entry.fileName}
        </span>
        {entry.state === 'running' && (
          <button type="button" class="button" onClick={() => cancelDownload(entry.id)}>
            Cancel
          </button>
        )}
      </div>
      {entry.state === 'running' && (
        <>
          <progress class="download-progress" max={100} value={percent ?? undefined} aria-label={`Downloading ${entry.fileName}`} />
          <p class="download-status">{progressText(entry)}</p>
        </>
      )}
      {entry.state === 'done' && (
        <div class="download-done">
          <p class="download-status">
            Saved {formatBytes(entry.received)} to <span class="download-path">{entry.path}</span>
          </p>
        </div>
      )}
      {entry.state === 'cancelled' && <p class="download-status">Cancelled</p>}
      {entry.state === 'failed' && (
        <p class="download-status form-error" role="alert">
          {entry.error}
        </p>
      )}
    </li>
  );
}

export function DownloadsPanel({ onClose }: { onClose(): void }) {
  const dialog = useModalDialog(onClose);
  const [items, setItems] = useState(currentDownloads());
  const [address, setAddress] = useState('');
  const [folder, setFolder] = useState(downloadFolder());
  const [problem, setProblem] = useState<string | null>(null);

  useEffect(() => {
    return subscribeDownloads(setItems);
  }, []);

  const pickFolder = async () => {
    setProblem(null);
    try {
      setFolder(await chooseDownloadFolder());
    } catch (error) {
      setProblem(errorMessage(error));
    }
  };

  const download = () => {
    setProblem(null);
    startDownload(address).catch((error: unknown) => setProblem(errorMessage(error)));
    setAddress('');
  };

  return (
    <dialog ref={dialog.ref} {...dialog.backdrop} class="dialog downloads" aria-labelledby="downloads-title" onClose={onClose}>
      <DialogHeader id="downloads-title" title="Downloads" onClose={onClose} />
      <form
        class="source-body"
        onSubmit={(e) => {
          e.preventDefault();
          download();
        }}
      >
        <label class="text-field">
          <span>File address</span>
          <input type="url" required value={address} onInput={(e) => setAddress(e.currentTarget.value)} />
        </label>
        <div class="download-folder">
          <span class="download-folder-path">
            {folder ? `Saving into ${folder.path}` : 'You will be asked where to save each file.'}
          </span>
          <button type="button" class="button" onClick={() => void pickFolder()}>
            Choose folder…
          </button>
        </div>
        <button type="submit" class="button button-primary">
          Download
        </button>
        <FormProblem text={problem} />
      </form>
      {items.length > 0 ? (
        <>
          <ul class="download-list" aria-label="Downloads">
            {items.map((entry) => (
              <DownloadRow key={entry.id} entry={entry} />
            ))}
          </ul>
          <button type="button" class="button" onClick={clearFinishedDownloads}>
            Clear finished
          </button>
        </>
      ) : (
        <p class="panel-empty">No downloads yet.</p>
      )}
    </dialog>
  );
}
