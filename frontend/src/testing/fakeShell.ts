import { vi } from 'vitest';
import type { QuillmorInternals } from '../native/bridge';

type Answer = (args: unknown) => unknown;

/**
 * Installs a stand-in for the shell's internals object. Commands without an
 * answer reject the way unimplemented native commands do.
 */
export function installFakeShell(answers: Record<string, Answer> = {}) {
  const callbacks = new Map<number, (payload: unknown) => void>();
  let nextId = 1;
  const internals = {
    invoke: vi.fn(async (cmd: string, args?: unknown) => {
      const answer = answers[cmd];
      if (!answer) throw `${cmd} is not available in this build yet.`;
      return answer(args);
    }),
    transformCallback: vi.fn((handler: (payload: unknown) => void) => {
      const id = nextId++;
      callbacks.set(id, handler);
      return id;
    }),
    unregisterCallback: vi.fn((id: number) => void callbacks.delete(id)),
    convertFileSrc: vi.fn((path: string) => `asset://localhost/${encodeURIComponent(path)}`),
    metadata: { currentWindow: { label: 'main' }, currentWebview: { label: 'main' } },
  } satisfies QuillmorInternals;
  vi.stubGlobal('__QUILLMOR_INTERNALS__', internals);
  return {
    internals,
    /** Calls a registered callback the way the native side does. */
    call(id: number, payload: unknown) {
      callbacks.get(id)?.(payload);
    },
  };
}

/** Serves the given JSON documents to fetch(); other paths answer 404. */
export function stubFetch(documents: Record<string, unknown>) {
  const fetchMock = vi.fn(async (path: string) =>
    path in documents ? new Response(JSON.stringify(documents[path])) : new Response('', { status: 404 }),
  );
  vi.stubGlobal('fetch', fetchMock);
  return fetchMock;
}
