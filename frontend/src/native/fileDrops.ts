// Files dragged onto the window from outside, as the desktop shell reports
// them: it keeps the web view from opening a dropped file itself, grants the
// dropped files to the file-system plugin's scope and sends these events.

import { listen } from './bridge';

export const DRAG_ENTER_EVENT = 'quillmor://drag-enter';
export const DRAG_DROP_EVENT = 'quillmor://drag-drop';
export const DRAG_LEAVE_EVENT = 'quillmor://drag-leave';

interface DropPayload {
  paths?: unknown;
}

export interface FileDropHandlers {
  /** Files are over the window (their paths). */
  enter?(paths: string[]): void;
  /** They left without being dropped. */
  leave?(): void;
  drop(paths: string[]): void;
}

function pathsOf(payload: DropPayload | null | undefined): string[] {
  const paths = payload?.paths;
  return Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string') : [];
}

/** Subscribes to the shell's drop events; answers the function that ends the subscription. */
export async function listenForFileDrops(handlers: FileDropHandlers): Promise<() => void> {
  const stops = await Promise.all([
    listen<DropPayload>(DRAG_DROP_EVENT, ({ payload }) => handlers.drop(pathsOf(payload))),
    listen<DropPayload>(DRAG_ENTER_EVENT, ({ payload }) => handlers.enter?.(pathsOf(payload))),
    listen(DRAG_LEAVE_EVENT, () => handlers.leave?.()),
  ]);
  return () => {
    for (const stop of stops) void stop();
  };
}
