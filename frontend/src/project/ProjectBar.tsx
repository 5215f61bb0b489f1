import { useEffect, useRef, useState } from 'preact/hooks';
import { modalDialogOpen, useDismiss, useModalDialog } from '../ui/dismiss';
import { isNativeShell } from '../native/bridge';
import type { RecentProject } from './recentProjects';
import type { PromptChoice } from './unsavedChanges';
import './project.css';

export interface ProjectBarProps {
  recent: RecentProject[];
  onOpen(): void;
  onOpenFile(file: File): void;
  onOpenRecent(path: string): void;
  onRemoveRecent(path: string): void;
  onSave(): void;
  onSaveAs(): void;
}

/** The toolbar's project buttons: open (dialog or recent), save, save as. */
export function ProjectBar({ recent, onOpen, onOpenFile, onOpenRecent, onRemoveRecent, onSave, onSaveAs }: ProjectBarProps) {
  const [recentOpen, setRecentOpen] = useState(false);
  const recentMenu = useRef<HTMLDivElement>(null);
  useDismiss(recentMenu, recentOpen, () => setRecentOpen(false));
  const shell = isNativeShell();
  // In a plain browser the project file comes from a file input made for the one pick.
  const pickInBrowser = () => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = '.quillmor,.json';
    input.onchange = () => {
      const file = input.files?.[0];
      if (file) onOpenFile(file);
    };
    input.click();
  };
  const open = () => (shell ? onOpen() : pickInBrowser());

  // The usual keys for the file actions; not while a dialog asks something.
  const keys = useRef({ open, onSave, onSaveAs });
  keys.current = { open, onSave, onSaveAs };
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.altKey || modalDialogOpen()) return;
      const key = event.key.toLowerCase();
      const action =
        key === 's' ? (event.shiftKey ? keys.current.onSaveAs : keys.current.onSave) : key === 'o' && !event.shiftKey ? keys.current.open : null;
      if (!action) return;
      event.preventDefault();
      action();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, []);
  return (
    <div class="project-bar">
      <button type="button" class="button" title="Open project (Ctrl+O)" aria-keyshortcuts="Control+O" onClick={open}>
        Open project…
      </button>
      {shell && (
        <div class="recent-projects" ref={recentMenu}>
          <button type="button" class="button" aria-expanded={recentOpen} onClick={() => setRecentOpen((open) => !open)}>
            Recent
          </button>
          {recentOpen && (
            <ul class="recent-list" aria-label="Recent projects">
              {recent.length === 0 && <li class="recent-empty">No recent projects.</li>}
              {recent.map((item) => (
                <li key={item.path}>
                  <button
                    type="button"
                    class="recent-open"
                    onClick={() => {
                      setRecentOpen(false);
                      onOpenRecent(item.path);
                    }}
                  >
                    {item.name}
                    {/* The path is part of the menu rather than a tooltip, so it goes when the menu does. */}
                    {/* A long path loses its start, not the file's name. */}
                    <span class="recent-path">{`\u200e${item.path}\u200e`}</span>
                  </button>
                  <button type="button" class="icon-button" aria-label={`Remove ${item.name} from recent projects`} onClick={() => onRemoveRecent(item.path)}>
                    ×
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      <button type="button" class="button" title="Save (Ctrl+S)" aria-keyshortcuts="Control+S" onClick={onSave}>
        Save
      </button>
      <button type="button" class="button" title="Save as (Ctrl+Shift+S)" aria-keyshortcuts="Control+Shift+S" onClick={onSaveAs}>
        Save as…
      </button>
    </div>
  );
}

/** Asks what to do with unsaved changes before the workspace is replaced or the window closes. */
export function UnsavedChangesPrompt({ name, reason, onAnswer }: { name: string | null; reason: 'open' | 'close'; onAnswer(choice: PromptChoice): void }) {
  const dialog = useModalDialog(() => onAnswer('cancel'));
  const what = name ? `“${name}”` : 'this project';
  return (
    <dialog
      ref={dialog.ref}
      {...dialog.backdrop}
      class="dialog unsaved-prompt"
      aria-labelledby="unsaved-title"
      onCancel={(e) => {
        e.preventDefault();
        onAnswer('cancel');
      }}
    >
      <h2 id="unsaved-title">Unsaved changes</h2>
      <p>
        {what} has changes that are not saved.{' '}
        {reason === 'close' ? 'Save them before closing?' : 'Save them before opening another project?'}
      </p>
      <div class="form-actions">
        <button type="button" class="button button-primary" onClick={() => onAnswer('save')}>
          Save
        </button>
        <button type="button" class="button" onClick={() => onAnswer('discard')}>
          Discard
        </button>
        <button type="button" class="button" onClick={() => onAnswer('cancel')}>
          Cancel
        </button>
      </div>
    </dialog>
  );
}
