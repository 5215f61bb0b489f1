// The notebook panel's frame bridge: the notebook page in the panel's frame
// runs methods of the page's scripting interface by window messages, and
// once it says it is ready hears of layer changes and map clicks.
import { resultText, runCommand } from './jupyterRelay';
import { onScriptingEvent, paramsObject } from './scripting';

/** The origin of the frame's address, or null when it has none (an opaque origin). */
export function frameOriginOf(address: string, base: string): string | null {
  try {
    const origin = new URL(address, base).origin;
    return origin === 'null' ? null : origin;
  } catch {
    return null;
  }
}

/**
 * Listens to the frame's messages on `host` until the answer is called.
 * Only messages whose source is the frame's window count, and when the frame
 * address has an origin, only those from that origin.
 */
export function startFrameBridge(host: Window, frame: () => Window | null, frameOrigin: string | null): () => void {
  let ready = false;
  let replyOrigin = frameOrigin ?? '*';

  const post = (target: Window, message: unknown) => {
    try {
      target.postMessage(message, replyOrigin);
    } catch (error) {
      console.warn('Notebook bridge: could not post to the notebook frame', error);
    }
  };

  const receive = async (event: MessageEvent) => {
    const target = frame();
    if (!target || event.source !== target) return;
    if (frameOrigin && event.origin !== frameOrigin) return;
    if (event.origin !== 'null') replyOrigin = event.origin;
    const data = paramsObject(event.data);
    if (data.type === 'quillmor:notebook-ready') {
      ready = true;
      return;
    }
    if (data.type !== 'quillmor:command' || typeof data.requestId !== 'string') return;
    const method = typeof data.method === 'string' ? data.method : '';
    const result = await runCommand(method, paramsObject(data.params));
    post(target, JSON.parse(resultText(data.requestId, result)));
  };

  const listener = (event: MessageEvent) => void receive(event);
  host.addEventListener('message', listener);
  const stopEvents = onScriptingEvent((event, payload) => {
    const target = frame();
    if (ready && target) post(target, { type: 'quillmor:event', event, payload });
  });
  return () => {
    host.removeEventListener('message', listener);
    stopEvents();
  };
}
