// How the app's menus, panels and dialogs are closed besides their close
// buttons: Escape closes the one opened last, and a press outside closes it.
import type { RefObject } from 'preact';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';

interface Open {
  element: () => Element | null;
  close: () => void;
  /** Presses inside elements matching this also count as inside. */
  alsoInside?: string;
}

// Open menus and panels, the last opened last. Modal dialogs are not here:
// the engine gives them Escape itself and they cover everything else.
const opened: Open[] = [];

/** Whether a modal dialog of the app is open (it then takes the keys and presses). */
export function modalDialogOpen(): boolean {
  return [...document.querySelectorAll('dialog[open]')].some((d) => {
    try {
      return d.matches(':modal');
    } catch {
      return true;
    }
  });
}

function onKeyDown(event: KeyboardEvent): void {
  if (event.key !== 'Escape' || event.defaultPrevented || modalDialogOpen()) return;
  const top = opened[opened.length - 1];
  if (!top) return;
  event.preventDefault();
  top.close();
}

// Notifications float above everything and are not "outside" of anything.
const NEVER_OUTSIDE = '.toasts';

function onPointerDown(event: PointerEvent): void {
  const target = event.target instanceof Element ? event.target : null;
  if (!target || target.closest(NEVER_OUTSIDE) || modalDialogOpen()) return;
  for (const entry of [...opened].reverse()) {
    const element = entry.element();
    if (element?.contains(target) || (entry.alsoInside && target.closest(entry.alsoInside))) return;
    entry.close();
    // Only the topmost closes: a press beside a menu over a panel leaves the panel open.
    return;
  }
}

function track(entry: Open): () => void {
  if (opened.length === 0) {
    document.addEventListener('keydown', onKeyDown);
    document.addEventListener('pointerdown', onPointerDown, true);
  }
  opened.push(entry);
  return () => {
    const at = opened.indexOf(entry);
    if (at >= 0) opened.splice(at, 1);
    if (opened.length === 0) {
      document.removeEventListener('keydown', onKeyDown);
      document.removeEventListener('pointerdown', onPointerDown, true);
    }
  };
}

/**
 * While `open`, Escape or a press outside `ref` closes it. `alsoInside` names
 * elements that belong to it (the toolbar that switches the panels).
 */
export function useDismiss(ref: RefObject<Element>, open: boolean, onClose: () => void, alsoInside?: string): void {
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  // Before the first paint, so a key pressed as soon as it shows reaches it.
  useLayoutEffect(() => {
    if (!open) return undefined;
    return track({ element: () => ref.current, close: () => closeRef.current(), alsoInside });
  }, [open]);
}

const FIELDS = 'input:not([type="hidden"]):not([disabled]), select:not([disabled]), textarea:not([disabled])';

/**
 * Puts the focus on the first field in `root` that can take it or, in a form
 * without fields, on its first button below the title row; false when there
 * is neither.
 */
export function focusFirstField(root: Element | null): boolean {
  const first = (selector: string) =>
    [...(root?.querySelectorAll<HTMLElement>(selector) ?? [])].find((e) => e.getClientRects().length > 0 && !e.closest('.dialog-header'));
  const target = first(FIELDS) ?? first('button:not([disabled]):not([role="tab"])');
  target?.focus();
  return !!target;
}

/**
 * A modal dialog of the app: shown when mounted with the focus on its first
 * field, closed by Escape (the engine's cancel) and by a click on the dimmed
 * page around it. Spread `backdrop` on the dialog element.
 */
export function useModalDialog(onClose: () => void) {
  const ref = useRef<HTMLDialogElement>(null);
  const pressedOutside = useRef(false);
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (!dialog.open) dialog.showModal();
    focusFirstField(dialog);
  }, []);
  // The backdrop belongs to the dialog element itself: a press there lands on
  // the dialog outside its box. Both the press and the release must be outside,
  // so a text selection dragged out of a field does not close it.
  const outside = (event: MouseEvent) => {
    const dialog = ref.current;
    if (!dialog || event.target !== dialog) return false;
    const box = dialog.getBoundingClientRect();
    return event.clientX < box.left || event.clientX > box.right || event.clientY < box.top || event.clientY > box.bottom;
  };
  const backdrop = {
    onMouseDown: (event: MouseEvent) => {
      pressedOutside.current = outside(event);
    },
    onClick: (event: MouseEvent) => {
      if (pressedOutside.current && outside(event)) onClose();
      pressedOutside.current = false;
    },
  };
  return { ref, backdrop };
}

/**
 * A side panel over the map: Escape or a press outside it closes it. The
 * toolbar is left out, since its buttons switch the panels themselves.
 */
export function usePanelDismiss<T extends Element>(onClose: () => void): RefObject<T> {
  const ref = useRef<T>(null);
  useDismiss(ref, true, onClose, '.toolbar');
  return ref;
}
