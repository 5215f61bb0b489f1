// What kind of device and shell the page runs on.
import { isNativeShell } from './bridge';

/** Android, iPhone, iPad or iPod, or a Macintosh with more than one touch point. */
export function isTouchDevice(): boolean {
  const agent = navigator.userAgent;
  if (/Android|iPhone|iPad|iPod/.test(agent)) return true;
  return /Macintosh/.test(agent) && navigator.maxTouchPoints > 1;
}

/** Inside the desktop shell on a desktop (not a touch device). */
export function isNativeDesktop(): boolean {
  return isNativeShell() && !isTouchDevice();
}
