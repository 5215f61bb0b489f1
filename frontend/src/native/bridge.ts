// The page's side of the bridge to the native shell. Everything here reads
// window.__QUILLMOR_INTERNALS__ at call time, so the same code runs as a plain
// web site, where that object is absent.

import { logFailure } from '../log';

export type InvokeArgs = Record<string, unknown> | Uint8Array | ArrayBuffer;

export interface InvokeOptions {
  headers?: Record<string, string>;
}

export interface QuillmorInternals {
  invoke(cmd: string, args?: InvokeArgs, options?: InvokeOptions): Promise<unknown>;
  transformCallback(handler: (payload: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  convertFileSrc(path: string): string;
  metadata: {
    currentWindow: { label: string };
    currentWebview: { label: string };
  };
}

declare global {
  interface Window {
    __QUILLMOR_INTERNALS__?: QuillmorInternals;
  }
}

export function isNativeShell(): boolean {
  return '__QUILLMOR_INTERNALS__' in window;
}

/** An Android or Apple touch device (an iPad reports itself as a Macintosh with touch points). */
export function isMobileDevice(): boolean {
  const agent = navigator.userAgent;
  return /android|iphone|ipad|ipod/i.test(agent) || (agent.includes('Macintosh') && navigator.maxTouchPoints > 1);
}

/** The desktop shell: native and not on a mobile device. */
export function isDesktopShell(): boolean {
  return isNativeShell() && !isMobileDevice();
}

const desktopRequired = (feature: string) => new Error(`${feature} requires Quillmor Desktop.`);

/** A rejection for a feature that only the desktop shell provides. */
export function requiresDesktop(feature: string): Promise<never> {
  return Promise.reject(desktopRequired(feature));
}

function shellInternals(): QuillmorInternals | undefined {
  return isNativeShell() ? window.__QUILLMOR_INTERNALS__ : undefined;
}

function internals(feature: string): QuillmorInternals {
  const found = shellInternals();
  if (!found) throw desktopRequired(feature);
  return found;
}

/**
 * Runs a native command. Resolves with its JSON result (or an ArrayBuffer for
 * raw bytes) and rejects with the command's own error sentence.
 */
export function invoke<T = unknown>(cmd: string, args?: InvokeArgs, options?: InvokeOptions): Promise<T> {
  const bridge = shellInternals();
  if (!bridge) return requiresDesktop(`The command ${cmd}`);
  return bridge.invoke(cmd, args, options) as Promise<T>;
}

/** The URL under which the shell serves an allowed local file. */
export function convertFileSrc(path: string): string {
  return internals('Loading local files').convertFileSrc(path);
}

type ChannelPayload = { index: number; message: unknown } | { index: number; end: true };

/**
 * A progress channel passed as a command argument. Messages are handed to the
 * handler in index order even when they arrive out of order; once every
 * message before the end marker has been handled the callback is released.
 */
export class Channel<T = unknown> {
  readonly id: number;
  private readonly bridge: QuillmorInternals;
  private nextIndex = 0;
  private endIndex: number | null = null;
  private readonly held = new Map<number, T>();
  private closed = false;

  constructor(private readonly onmessage: (message: T) => void) {
    this.bridge = internals('Progress reporting');
    this.id = this.bridge.transformCallback((raw) => this.receive(raw as ChannelPayload));
  }

  toJSON(): string {
    return `__QUILLMOR_CHANNEL__:${this.id}`;
  }

  /** Stops handling messages of a channel that never ends by itself (a file watch). */
  close(): void {
    this.closed = true;
    this.bridge.unregisterCallback(this.id);
  }

  private receive(payload: ChannelPayload): void {
    if ('end' in payload) this.endIndex = payload.index;
    else this.held.set(payload.index, payload.message as T);

    while (this.held.has(this.nextIndex)) {
      const message = this.held.get(this.nextIndex) as T;
      this.held.delete(this.nextIndex);
      this.nextIndex += 1;
      this.deliver(message);
    }
    if (this.endIndex !== null && this.nextIndex >= this.endIndex) {
      this.bridge.unregisterCallback(this.id);
    }
  }

  private deliver(message: T): void {
    if (this.closed) return;
    try {
      this.onmessage(message);
    } catch (error) {
      // A failing handler must not stall the messages queued behind it.
      logFailure('A progress handler failed', error);
    }
  }
}

export interface QuillmorEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

/** Subscribes to a native event; resolves with the function that ends it. */
export async function listen<T = unknown>(
  event: string,
  handler: (event: QuillmorEvent<T>) => void,
): Promise<UnlistenFn> {
  const bridge = internals(`Listening to ${event}`);
  const callbackId = bridge.transformCallback((raw) => handler(raw as QuillmorEvent<T>));
  let eventId: number;
  try {
    eventId = (await bridge.invoke('plugin:event|listen', {
      event,
      target: { kind: 'Any' },
      handler: callbackId,
    })) as number;
  } catch (error) {
    bridge.unregisterCallback(callbackId);
    throw error;
  }
  return async () => {
    bridge.unregisterCallback(callbackId);
    await bridge.invoke('plugin:event|unlisten', { event, eventId });
  };
}
