// The desktop shell loads the interface anew when the page's process ended
// (a crash, the memory limit), with the mark "recovered" in the address. The
// page then tells the person, and takes the mark out of its address so that
// a later reload does not repeat it.

import { notify } from '../notifications/store';

export const RECOVERED_PARAMETER = 'recovered';
export const INTERFACE_RELOADED =
  'The Quillmor interface stopped unexpectedly and was reloaded. Changes that were not saved are lost.';

let recovered: boolean | null = null;

/** Whether the shell reloaded this page after its process ended. The first call takes the mark and tells the person. */
export function pageWasRecovered(): boolean {
  if (recovered !== null) return recovered;
  const address = new URL(window.location.href);
  recovered = address.searchParams.has(RECOVERED_PARAMETER);
  if (recovered) {
    address.searchParams.delete(RECOVERED_PARAMETER);
    window.history.replaceState(window.history.state, '', address.pathname + address.search + address.hash);
    notify('warning', INTERFACE_RELOADED, undefined, { dedupeKey: 'interface-recovered', sticky: true });
  }
  return recovered;
}

/** For tests: a fresh page. */
export function resetRecoveryForTests(): void {
  recovered = null;
}
