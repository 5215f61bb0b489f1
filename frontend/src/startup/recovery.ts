// The desktop shell loads the interface anew when the page's process ended
// (a crash, the memory limit) and sets the mark `__QUILLMOR_RECOVERED__` on
// the reloaded page before its scripts run. The page then tells the person.
// The address carries no mark: any page that can navigate the window could
// write one there.

import { notify } from '../notifications/store';

export const RECOVERED_GLOBAL = '__QUILLMOR_RECOVERED__';
export const INTERFACE_RELOADED =
  'The Quillmor interface stopped unexpectedly and was reloaded. Changes that were not saved are lost.';
/** The shell adds this to its mark when a save was still being written as the page ended; it came back once the save had ended. */
const WHILE_SAVING = ' while saving';
export const RELOADED_AFTER_SAVE =
  'The Quillmor interface stopped unexpectedly while a save was being written and was reloaded once the save had ended: it shows what your files hold now. Check that your last changes are there, and make again any that are not.';

let recovered: boolean | null = null;

/** Whether the shell reloaded this page after its process ended. The first call tells the person. */
export function pageWasRecovered(): boolean {
  if (recovered !== null) return recovered;
  const mark = (window as unknown as Record<string, unknown>)[RECOVERED_GLOBAL];
  recovered = typeof mark === 'string' && mark.length > 0;
  if (recovered) {
    const text = (mark as string).endsWith(WHILE_SAVING) ? RELOADED_AFTER_SAVE : INTERFACE_RELOADED;
    notify('warning', text, undefined, { dedupeKey: 'interface-recovered', sticky: true });
  }
  return recovered;
}

/** For tests: a fresh page. */
export function resetRecoveryForTests(): void {
  recovered = null;
}
