import { useEffect, useRef } from 'preact/hooks';
import { AccountsView } from './AccountsView';
import './settings.css';
import { DialogHeader } from '../app/DialogHeader';

export interface SettingsDialogProps {
  onClose(): void;
}

export function SettingsDialog({ onClose }: SettingsDialogProps) {
  const dialog = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    dialog.current?.showModal();
  }, []);
  return (
    <dialog ref={dialog} class="dialog settings-dialog" aria-labelledby="settings-title" onClose={onClose}>
      <DialogHeader id="settings-title" title="Settings" onClose={onClose} />
      <div class="tabs" role="tablist" aria-label="Settings">
        <button type="button" role="tab" class="tab" aria-selected={true}>
          Accounts
        </button>
      </div>
      <div role="tabpanel" aria-label="Accounts">
        <AccountsView />
      </div>
    </dialog>
  );
}
