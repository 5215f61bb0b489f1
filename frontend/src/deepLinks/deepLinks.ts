// Links the system opens with the program, delivered by the deep-link plugin:
// the launch links (get_current) and later ones (event "deep-link://new-url").
// Sign-in returns go to the return slot; the first valid "geo:" link of a
// delivery moves the map.

import { logFailure } from '../log';
import { invoke, listen } from '../native/bridge';
import { acceptLink, markReturnListenerReady } from '../signIn/returnSlot';
import { firstGeoView } from './geoLink';
import { requestMapView } from './mapViewRequests';

export const NEW_URL_EVENT = 'deep-link://new-url';

let eventDeliveredView = false;

function deliver(urls: unknown, fromEvent: boolean): void {
  const list = Array.isArray(urls) ? urls.filter((u): u is string => typeof u === 'string') : [];
  for (const url of list) acceptLink(url);
  const view = firstGeoView(list);
  if (!view) return;
  if (!fromEvent && eventDeliveredView) return;  // the launch links are older than any event
  if (fromEvent) eventDeliveredView = true;
  requestMapView(view);
}

/** Inside the desktop shell, before the first screen. Rejects when links cannot reach the page. */
export async function setUpDeepLinks(): Promise<void> {
  try {
    await listen<unknown>(NEW_URL_EVENT, (event) => deliver(event.payload, true));
    markReturnListenerReady();
    deliver(await invoke('plugin:deep-link|get_current'), false);
  } catch (error) {
    logFailure('Could not initialize coordinate links', error);
    throw error;
  }
}
