// The command relay: a web socket from the application window to the
// notebook server, over which notebooks run methods of the page's scripting
// interface. It follows the published notebook server record, and reopens a
// closed socket after a growing delay.
import { errorMessage } from '../log';
import { relayReconnectDelay, relaySocketUrl, subscribeJupyterServer, type JupyterServer } from '../native/jupyter';
import { paramsObject, runScriptingMethod, scriptingMethod, unknownCommandText, type ScriptingParams } from './scripting';

export interface RelayCommand {
  requestId: string;
  method: string;
  params: ScriptingParams;
}

/** The command in a relay message, or null when the message is not one. */
export function parseRelayCommand(text: string): RelayCommand | null {
  let message: unknown;
  try {
    message = JSON.parse(text);
  } catch {
    return null;
  }
  const fields = paramsObject(message);
  if (fields.type !== 'quillmor:command' || typeof fields.method !== 'string' || !fields.method) return null;
  return {
    method: fields.method,
    params: paramsObject(fields.params),
    requestId: typeof fields.requestId === 'string' ? fields.requestId : '',
  };
}

export type CommandResult = { ok: true; value: unknown } | { ok: false; error: string };

/** Runs a command's method; failures become results, never rejections. */
export async function runCommand(method: string, params: ScriptingParams): Promise<CommandResult> {
  try {
    return { ok: true, value: await runScriptingMethod(method, params) };
  } catch (error) {
    return { ok: false, error: errorMessage(error) };
  }
}

/** The result message as text; a value that cannot become JSON is reported as such. */
export function resultText(requestId: string, result: CommandResult): string {
  try {
    const text = JSON.stringify({ type: 'quillmor:result', requestId, ...result });
    if (text === undefined) throw new Error('nothing to serialize');
    return text;
  } catch (error) {
    return JSON.stringify({
      type: 'quillmor:result',
      requestId,
      ok: false,
      error: `Result could not be serialized: ${errorMessage(error)}`,
    });
  }
}

type SocketFactory = (url: string) => WebSocket;

/**
 * Starts the relay; the answer stops it. `openSocket` and `schedule` stand
 * in for the browser's in tests.
 */
export function startJupyterRelay(
  openSocket: SocketFactory = (url) => new WebSocket(url),
  schedule: (run: () => void, ms: number) => () => void = (run, ms) => {
    const timer = setTimeout(run, ms);
    return () => clearTimeout(timer);
  },
): () => void {
  // Sockets are numbered so that a closing socket of an older record never reopens.
  let generation = 0;
  let socket: WebSocket | null = null;
  let cancelReconnect: (() => void) | null = null;

  const close = () => {
    generation += 1;
    cancelReconnect?.();
    cancelReconnect = null;
    const old = socket;
    socket = null;
    if (old && old.readyState <= 1) old.close();
  };

  const answer = (own: WebSocket, text: string) => {
    if (own.readyState !== 1) return;
    try {
      own.send(text);
    } catch (error) {
      console.warn('Jupyter relay: could not return a command result', error);
    }
  };

  const handle = async (own: WebSocket, data: unknown) => {
    if (typeof data !== 'string') return;
    const command = parseRelayCommand(data);
    if (!command) return;
    const { method, params, requestId } = command;
    if (!scriptingMethod(method)) console.warn(`Jupyter relay: unknown command "${method}"`);
    const result = await runCommand(method, params);
    if (!result.ok && scriptingMethod(method)) console.warn(`Jupyter relay: command "${method}" failed`, result.error);
    if (requestId) answer(own, resultText(requestId, result));
  };

  const open = (server: JupyterServer, mine: number, reconnections: number) => {
    let own: WebSocket;
    try {
      own = openSocket(relaySocketUrl(server));
    } catch (error) {
      console.warn('Jupyter relay: could not open the command socket', error);
      return;
    }
    socket = own;
    let opened = false;
    own.onopen = () => {
      opened = true;
    };
    own.onmessage = (event) => void handle(own, event.data);
    own.onclose = () => {
      if (mine !== generation) return;
      const n = opened ? 0 : reconnections;
      cancelReconnect = schedule(() => {
        cancelReconnect = null;
        if (mine === generation) open(server, mine, n + 1);
      }, relayReconnectDelay(n));
    };
  };

  const unsubscribe = subscribeJupyterServer((server) => {
    close();
    if (server) open(server, generation, 0);
  });
  return () => {
    unsubscribe();
    close();
  };
}
