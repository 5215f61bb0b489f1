import { useEffect, useState } from 'preact/hooks';
import { currentNotifications, dismiss, subscribe } from './store';

export function Toasts() {
  const [items, setItems] = useState(currentNotifications());
  useEffect(() => subscribe(setItems), []);

  return (
    <section class="toasts" aria-label="Notifications" aria-live="polite">
      {items.map((n) => (
        <div key={n.id} class={`toast toast-${n.level}`} role={n.level === 'error' ? 'alert' : 'status'}>
          <div class="toast-text">
            <p class="toast-message">{n.message}</p>
            {n.detail && <p class="toast-detail">{n.detail}</p>}
          </div>
          <button type="button" class="icon-button" aria-label="Dismiss" onClick={() => dismiss(n.id)}>
            ×
          </button>
        </div>
      ))}
    </section>
  );
}
