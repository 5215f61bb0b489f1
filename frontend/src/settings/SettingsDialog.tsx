import { useState } from 'preact/hooks';
import { useModalDialog } from '../ui/dismiss';
import { CloudStorageView } from '../cloud/CloudStorageView';
import { AccountsView } from './AccountsView';
import { StartupView } from './StartupView';
import './settings.css';
import { DialogHeader } from '../ui/DialogHeader';

export interface SettingsDialogProps {
  onClose(): void;
}

const TABS = [
  { id: 'accounts', label: 'Accounts', Body: AccountsView },
  { id: 'cloud', label: 'Cloud storage', Body: CloudStorageView },
  { id: 'startup', label: 'Start-up', Body: StartupView },
] as const;

export function SettingsDialog({ onClose }: SettingsDialogProps) {
  const dialog = useModalDialog(onClose);
  const [tab, setTab] = useState<(typeof TABS)[number]['id']>('accounts');
  const selected = TABS.find((t) => t.id === tab) ?? TABS[0];
  return (
    <dialog ref={dialog.ref} {...dialog.backdrop} class={`dialog settings-dialog${tab === 'cloud' ? ' settings-wide' : ''}`} aria-labelledby="settings-title" onClose={onClose}>
      <DialogHeader id="settings-title" title="Settings" onClose={onClose} />
      <div class="tabs" role="tablist" aria-label="Settings">
        {TABS.map((t) => (
          <button key={t.id} type="button" role="tab" class="tab" aria-selected={t.id === tab} onClick={() => setTab(t.id)}>
            {t.label}
          </button>
        ))}
      </div>
      <div role="tabpanel" aria-label={selected.label}>
        <selected.Body />
      </div>
    </dialog>
  );
}
