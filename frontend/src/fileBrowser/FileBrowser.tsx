// The file browser (desktop shell only): the user picks a folder, walks its
// subfolders and adds files from it. Adding goes through the same loads as a
// drop on the window: vector files by path (with the large-dataset
// question), rasters authorised for the web view, MBTiles by path, project
// files through the workspace's open.

import { useState } from 'preact/hooks';
import { usePanelDismiss } from '../ui/dismiss';
import { addLocalFile, type DropSinks } from '../localData/droppedFiles';
import { errorMessage } from '../log';
import { invoke } from '../native/bridge';
import { VectorLoadCancelledError } from '../native/localFiles';
import { MAX_SHOWN_ENTRIES, parentWithin, shownEntries, type FolderEntry } from './listing';
import './fileBrowser.css';

const ADD_FAILED = 'Could not add this file.';

interface Listing {
  folder: string;
  entries: FolderEntry[];
}

export interface FileBrowserProps {
  sinks: () => DropSinks;
  onClose(): void;
}

export function FileBrowser({ sinks, onClose }: FileBrowserProps) {
  const panel = usePanelDismiss<HTMLElement>(onClose);
  const [root, setRoot] = useState<string | null>(null);
  const [listing, setListing] = useState<Listing | null>(null);
  const [filter, setFilter] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  const list = async (folder: string) => {
    setProblem(null);
    setBusy(folder);
    try {
      const entries = await invoke<FolderEntry[]>('plugin:fs|read_dir', { path: folder });
      setListing({ folder, entries: Array.isArray(entries) ? entries : [] });
      setFilter('');
    } catch (error) {
      setProblem(errorMessage(error) || 'Could not list this folder.');
    } finally {
      setBusy(null);
    }
  };

  const pickFolder = async () => {
    setProblem(null);
    try {
      // The picked folder and everything below it become readable to the page.
      const picked = await invoke<string | string[] | null>('plugin:dialog|open', {
        options: { directory: true, multiple: false, recursive: true },
      });
      const folder = Array.isArray(picked) ? picked[0] : picked;
      if (!folder) return;
      setRoot(folder);
      await list(folder);
    } catch (error) {
      setProblem(errorMessage(error) || 'Could not open the folder.');
    }
  };

  const add = async (path: string) => {
    setProblem(null);
    setBusy(path);
    try {
      await addLocalFile(path, sinks());
    } catch (error) {
      if (!(error instanceof VectorLoadCancelledError)) setProblem(errorMessage(error) || ADD_FAILED);
    } finally {
      setBusy(null);
    }
  };

  const up = root && listing ? parentWithin(root, listing.folder) : null;
  const shown = listing ? shownEntries(listing.folder, listing.entries, filter) : null;

  return (
    <aside ref={panel} class="file-browser" aria-label="Files" data-testid="file-browser">
      <header class="file-browser-header">
        <h2>Files</h2>
        <button type="button" class="button" onClick={onClose} aria-label="Close the Files panel">
          ×
        </button>
      </header>
      <div class="file-browser-actions">
        <button type="button" class="button" onClick={() => void pickFolder()}>
          Choose folder…
        </button>
        <button type="button" class="button" disabled={!up || !!busy} onClick={() => up && void list(up)}>
          Up
        </button>
      </div>
      {listing && (
        <p class="file-browser-folder" title={listing.folder} data-testid="file-browser-folder">
          {listing.folder}
        </p>
      )}
      {problem && (
        <p class="form-error" role="alert">
          {problem}
        </p>
      )}
      {shown && (
        <>
          {shown.total > MAX_SHOWN_ENTRIES && (
            <input
              type="search"
              class="file-browser-filter"
              placeholder="Filter by name"
              aria-label="Filter by name"
              value={filter}
              onInput={(e) => setFilter(e.currentTarget.value)}
            />
          )}
          {shown.matching > shown.rows.length && (
            <p class="file-browser-note" role="status">
              Showing the first {shown.rows.length} of {shown.matching} entries. Filter by name to find the others.
            </p>
          )}
          {shown.total === 0 && <p class="file-browser-note">This folder is empty.</p>}
          <ul class="file-browser-list">
            {shown.rows.map((row) => (
              <li key={row.name} class="file-browser-entry" data-kind={row.folder ? 'folder' : 'file'}>
                <span class="file-browser-icon" aria-hidden="true">
                  {row.folder ? <FolderIcon /> : <FileIcon />}
                </span>
                <span class="file-browser-name" title={row.link ? 'Symbolic link: not followed' : row.name}>
                  {row.name}
                  {row.link && <span class="file-browser-link"> (link)</span>}
                </span>
                {row.action === 'open' && (
                  <button type="button" class="button" disabled={!!busy} onClick={() => void list(row.path)}>
                    Open
                  </button>
                )}
                {row.action === 'add' && (
                  <button
                    type="button"
                    class="button"
                    disabled={!!busy}
                    aria-label={`Add ${row.name}`}
                    onClick={() => void add(row.path)}
                  >
                    {busy === row.path ? 'Adding…' : 'Add'}
                  </button>
                )}
              </li>
            ))}
          </ul>
        </>
      )}
    </aside>
  );
}

// Drawn here rather than taken from an emoji font, which a system may not have.
function FolderIcon() {
  return (
    <svg viewBox="0 0 16 16" width="16" height="16">
      <path d="M1.5 3.5h4.2l1.5 1.5h7.3v8.5h-13z" fill="#e7c66b" stroke="#a8862e" stroke-width="1" stroke-linejoin="round" />
    </svg>
  );
}

function FileIcon() {
  return (
    <svg viewBox="0 0 16 16" width="16" height="16">
      <path d="M3.5 1.5h6l3 3v10h-9z" fill="#fff" stroke="#7b8a88" stroke-width="1" stroke-linejoin="round" />
      <path d="M9.5 1.5v3h3" fill="none" stroke="#7b8a88" stroke-width="1" stroke-linejoin="round" />
    </svg>
  );
}
