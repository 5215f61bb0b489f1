import { errorMessage } from '../log';
import { setSidecarAuthToken } from './client';
import { invoke, isDesktopShell } from '../native/bridge';

/** A start refused because an older processing server holds port 8765 and rejects this run's token. */
export class StaleSidecarError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'StaleSidecarError';
  }
}

export interface SidecarInfo {
  baseUrl: string;
  port: number;
  token: string;
}

let sidecarToken: string | null = null;

/** The token the running processing server accepts in X-Quillmor-Token, if known. */
export function processingServerToken(): string | null {
  return sidecarToken;
}

const DESKTOP_ONLY = 'Starting the processing server requires Quillmor Desktop.';

/** Starts (or reuses) the local processing server and keeps its token. */
export async function startProcessingServer(): Promise<SidecarInfo> {
  if (!isDesktopShell()) throw new Error(DESKTOP_ONLY);
  let info: SidecarInfo;
  try {
    info = await invoke<SidecarInfo>('start_quillmor_sidecar');
  } catch (error) {
    const text = errorMessage(error);
    if (text.includes("does not accept this session's token")) throw new StaleSidecarError(text);
    throw error;
  }
  const token = typeof info.token === 'string' ? info.token.trim() : '';
  sidecarToken = token || null;
  setSidecarAuthToken(sidecarToken);
  return info;
}

/** A start whose failures the caller goes on without, except a stale server, which the user must hear of. */
export async function startProcessingServerTolerant(): Promise<void> {
  try {
    await startProcessingServer();
  } catch (error) {
    if (error instanceof StaleSidecarError) throw error;
  }
}

/** Stops the processing server and forgets its token. */
export async function stopProcessingServer(): Promise<void> {
  if (!isDesktopShell()) throw new Error(DESKTOP_ONLY);
  await invoke('stop_quillmor_sidecar');
  sidecarToken = null;
  setSidecarAuthToken(null);
}
