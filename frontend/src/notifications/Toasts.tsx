import { useEffect, useState } from 'preact/hooks';
import { currentNotifications, dismiss, pauseNotification, resumeNotification, subscribe } from './store';

export function Toasts() {
  const [items, setItems] = useState(currentNotifications());
  useEffect(() => subscribe(setItems), []);

  return (
    <section class="toasts" aria-label="Notifications" aria-live="polite">
      {items.map((n) => (
        <div
          key={n.id}
          class={`toast toast-${n.level}`}
          role={n.level === 'error' ? 'alert' : 'status'}
          data-sticky={n.sticky ? 'true' : undefined}
          onPointerEnter={() => pauseNotification(n.id)}
          onPointerLeave={() => resumeNotification(n.id)}
          onFocusIn={() => pauseNotification(n.id)}
          onFocusOut={() => resumeNotification(n.id)}
        >
          <div class="toast-text">
            <p class="toast-message">
              {n.message}
              {n.count > 1 && <span class="toast-count" aria-label={`shown ${n.count} times`}> ×{n.count}</span>}
            </p>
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
