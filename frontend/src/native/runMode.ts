// Where the page runs: natively (inside the shell) and, of that, on the
// desktop (not on a phone or tablet, whose shells lack the file dialogs and
// folder access that downloads need).
import { isNativeShell } from './bridge';

export function isMobileUserAgent(
  userAgent: string = globalThis.navigator?.userAgent ?? '',
  touchPoints: number = globalThis.navigator?.maxTouchPoints ?? 0,
): boolean {
  if (/Android|iPhone|iPad|iPod/i.test(userAgent)) return true;
  return userAgent.includes('Macintosh') && touchPoints > 1;
}

export function isNativeDesktop(): boolean {
  return isNativeShell() && !isMobileUserAgent();
}
