import { invoke } from './bridge';

/** The Martin executable, as ensure_martin_binary answers it. */
export interface MartinBinary {
  path: string;
  downloaded: boolean;
}

/** A running Martin server, as start_martin_server answers it. */
export interface MartinServer {
  baseUrl: string;
  binaryPath: string;
  port: number;
}

/** Installs Martin when it is missing (a download on first use). */
export function ensureMartinBinary(): Promise<MartinBinary> {
  return invoke<MartinBinary>('ensure_martin_binary');
}

/** Starts Martin on a free loopback port, serving the database of `connectionString`. */
export function startMartinServer(connectionString: string, defaultSrid: string | null): Promise<MartinServer> {
  return invoke<MartinServer>('start_martin_server', { connectionString, defaultSrid });
}

export function stopMartinServer(): Promise<void> {
  return invoke<void>('stop_martin_server');
}
