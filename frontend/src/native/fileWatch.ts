// Watching a local file through the file-system plugin: the native watch
// reports each batch of changes on a channel and lives as a resource until
// the page closes it.

import { Channel, invoke } from './bridge';

/** What the native watch says changed: "modify", "create", "remove", "rename" or "any". */
export interface WatchEvent {
  kind: string;
  paths: string[];
}

/** Ends a watch: the channel stops and the native resource is closed. */
export type StopWatch = () => Promise<void>;

/**
 * Watches one file. Changes reach `onChange` as the native side sees them
 * (no delay there: the caller coalesces). Rejects when the plugin refuses
 * the path or the file is not there.
 */
export async function watchFile(path: string, onChange: (event: WatchEvent) => void): Promise<StopWatch> {
  const channel = new Channel<WatchEvent>((event) => onChange(event));
  let rid: number;
  try {
    rid = await invoke<number>('plugin:fs|watch', {
      paths: [path],
      options: { recursive: false, delayMs: 0 },
      onEvent: channel,
    });
  } catch (error) {
    channel.close();
    throw error;
  }
  let stopped = false;
  return async () => {
    if (stopped) return;
    stopped = true;
    channel.close();
    await invoke('plugin:resources|close', { rid });
  };
}
