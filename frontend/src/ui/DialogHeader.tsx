// The title row of the app's dialogs: the heading that labels the dialog and
// its close button.

export interface DialogHeaderProps {
  /** The heading's id, named by the dialog's aria-labelledby. */
  id: string;
  title: string;
  onClose: () => void;
}

export function DialogHeader({ id, title, onClose }: DialogHeaderProps) {
  return (
    <header class="dialog-header">
      <h2 id={id}>{title}</h2>
      <button type="button" class="icon-button" aria-label="Close" onClick={onClose}>
        ×
      </button>
    </header>
  );
}
