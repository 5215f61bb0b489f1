// Native requests that the page can cancel: each carries a fresh random
// request id and a channel whose first message says the native side has
// registered it. A cancel is sent only once that message has arrived (before,
// the native side would not know the id), and never after the call settled.
import { logFailure } from '../log';
import { Channel, invoke } from './bridge';

export interface CancellableCall<T> {
  requestId: string;
  channel: Channel<T>;
  /** Call on abort: cancels now if registered, else when registration is signalled. */
  cancel(): void;
  /** Call once the native call has settled: no cancel is sent after it. */
  settle(): void;
}

/**
 * Prepares one cancellable call. `onMessage` sees every channel message; the
 * first one marks the request as registered.
 */
export function cancellableCall<T>(
  cancelCommand: string,
  failureLog: string,
  onMessage: (message: T) => void = () => {},
): CancellableCall<T> {
  const requestId = crypto.randomUUID();
  let registered = false;
  let wanted = false;
  let settled = false;
  const sendCancel = () => {
    if (settled) return;
    settled = true;
    invoke(cancelCommand, { requestId }).catch((error: unknown) => logFailure(failureLog, error));
  };
  const channel = new Channel<T>((message) => {
    if (!registered) {
      registered = true;
      if (wanted) sendCancel();
    }
    onMessage(message);
  });
  return {
    requestId,
    channel,
    cancel() {
      wanted = true;
      if (registered) sendCancel();
    },
    settle() {
      settled = true;
    },
  };
}

/** The reason an aborted signal carries, as the caller's rejection. */
export function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('The operation was aborted.', 'AbortError');
}

/**
 * Runs `start` as a cancellable native call raced against `signal`: an abort
 * rejects at once with the abort reason and cancels the native request.
 */
export function raceAbort<R>(call: Pick<CancellableCall<unknown>, 'cancel' | 'settle'>, signal: AbortSignal | undefined | null, work: Promise<R>): Promise<R> {
  if (!signal) return work.finally(() => call.settle());
  return new Promise<R>((resolve, reject) => {
    const onAbort = () => {
      call.cancel();
      reject(abortReason(signal));
    };
    signal.addEventListener('abort', onAbort, { once: true });
    work.then(
      (value) => {
        signal.removeEventListener('abort', onAbort);
        call.settle();
        resolve(value);
      },
      (error: unknown) => {
        signal.removeEventListener('abort', onAbort);
        call.settle();
        reject(error);
      },
    );
  });
}
