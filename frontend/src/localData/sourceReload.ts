// Layers read from a local vector file follow that file: each is watched
// while it is in the list, and read again through the same path load a
// short while after the file changes. Removing the layer (or loading another
// project, which replaces the list) stops its watch.

import type { FeatureCollection } from 'geojson';
import { holdsEditsNotInSource, type UserLayer } from '../layers/model';
import { errorMessage } from '../log';
import type { StopWatch, WatchEvent } from '../native/fileWatch';
import { VectorLoadCancelledError } from '../native/localFiles';
import { sameStamp, stampOf } from './sourceStamp';

/** A file is read again this long after its first change; changes meanwhile join that read. */
export const RELOAD_DELAY_MS = 400;

const RELOAD_FAILED = 'Could not reload this layer from its source file.';
const EDITS_KEPT = 'The source file changed, but this layer has unsaved edits, so it was not reloaded.';

export interface CoalescedReload {
  /** A change was seen. */
  changed(): void;
  /** No more reloads; a pending one is dropped. */
  stop(): void;
}

/**
 * Runs `reload` `delayMs` after a change. Changes inside that time are one
 * reload; a change while a reload runs gives one more reload after it, so
 * reloads never overlap and the last change is always read.
 */
export function coalescedReload(reload: () => Promise<void>, delayMs = RELOAD_DELAY_MS): CoalescedReload {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let running = false;
  let again = false;
  let stopped = false;
  const fire = async () => {
    timer = null;
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      await reload();
    } finally {
      running = false;
      if (again && !stopped) {
        again = false;
        changed();
      }
    }
  };
  const changed = () => {
    if (stopped || timer) return;
    timer = setTimeout(() => void fire(), delayMs);
  };
  return {
    changed,
    stop() {
      stopped = true;
      if (timer) clearTimeout(timer);
      timer = null;
    },
  };
}

/** The local file a layer follows: a vector layer with a source path. */
export function followedPath(layer: UserLayer): string | null {
  return !layer.display && layer.sourcePath ? layer.sourcePath : null;
}

/** The GeoPackage table a layer was read from, when its file has several. */
export function sourceLayerOf(layer: Pick<UserLayer, 'metadata'>): string | undefined {
  const table = layer.metadata?.sourceLayer;
  return typeof table === 'string' && table ? table : undefined;
}

/** The list with the one layer that still reads `path` changed; the same list when there is none. */
function changeLayer(layers: UserLayer[], id: string, path: string, change: (layer: UserLayer) => UserLayer): UserLayer[] {
  const at = layers.findIndex((layer) => layer.id === id && layer.sourcePath === path);
  if (at < 0) return layers;
  const next = [...layers];
  next[at] = change(layers[at]);
  return next;
}

/**
 * The list with the layer's features replaced by its file's, unless it
 * holds edits not yet saved: those stay, with a notice. A file as the layer read or last saved it
 * (a watch also hears a file opened for writing and closed, and the save's
 * own writing) changes nothing.
 */
export function withReloadedData(layers: UserLayer[], id: string, path: string, data: FeatureCollection): UserLayer[] {
  return changeLayer(layers, id, path, (layer) => {
    // The file read well: an earlier failure to read it (while a save held it) is stale.
    if (sameStamp(stampOf(data), stampOf(layer.savedData))) return saysFileUnread(layer) ? { ...layer, sourceProblem: undefined } : layer;
    return holdsEditsNotInSource(layer)
      ? { ...layer, sourceProblem: EDITS_KEPT }
      : { ...layer, data, savedData: data, sourceProblem: undefined, sourceDigest: undefined };
  });
}

/**
 * Whether the layer's notice says its file could not be read again: stale
 * once the file reads well or holds the layer's features (a reload that ran
 * while a save held the file fails that way). Notices that offer the person
 * a choice stay.
 */
function saysFileUnread(layer: UserLayer): boolean {
  return !!layer.sourceProblem && layer.sourceProblem !== EDITS_KEPT && !layer.chooseSourceAgain && !layer.fileReadsOtherwise;
}

/**
 * The list with the layer's features recorded as what its file holds, after
 * they were saved to it. The notice that a change of the file was not taken
 * for these edits goes: the save's own writing is such a change, and the
 * file now holds the edits; so does a failure to read the file again.
 */
export function withSavedData(layers: UserLayer[], id: string, data: FeatureCollection): UserLayer[] {
  return layers.map((layer) =>
    layer.id === id
      ? {
          ...layer,
          savedData: data,
          sourceDigest: undefined,
          sourceProblem: layer.sourceProblem === EDITS_KEPT || saysFileUnread(layer) ? undefined : layer.sourceProblem,
        }
      : layer,
  );
}

/** The list with a reload's failure shown on the layer; its features stay as they were. */
export function withSourceProblem(layers: UserLayer[], id: string, path: string, problem: string): UserLayer[] {
  return changeLayer(layers, id, path, (layer) => ({ ...layer, sourceProblem: problem || RELOAD_FAILED }));
}

export interface SourceWatchActions {
  watch(path: string, onChange: (event: WatchEvent) => void): Promise<StopWatch>;
  /** Reads the file again; `table` is the GeoPackage table the layer holds, when it names one. */
  load(path: string, table?: string): Promise<FeatureCollection>;
  reloaded(id: string, path: string, data: FeatureCollection): void;
  failed(id: string, path: string, problem: string): void;
}

interface Followed {
  path: string;
  table?: string;
  reload: CoalescedReload;
  stop: StopWatch | null;
  /** The layer left the list: late answers are dropped and a late watch is closed. */
  gone: boolean;
  /** The file was replaced or removed: the watch on the old file is renewed after the reload. */
  renew: boolean;
}

/** The watches of the layers in the list, kept in step with it by `sync`. */
export class SourceWatches {
  private readonly followed = new Map<string, Followed>();

  constructor(private readonly actions: SourceWatchActions) {}

  sync(layers: readonly UserLayer[]): void {
    const wanted = new Map<string, { path: string; table?: string }>();
    for (const layer of layers) {
      const path = followedPath(layer);
      if (path) wanted.set(layer.id, { path, table: sourceLayerOf(layer) });
    }
    for (const [id, entry] of this.followed) {
      const want = wanted.get(id);
      if (want?.path !== entry.path || want.table !== entry.table) this.end(id, entry);
    }
    for (const [id, { path, table }] of wanted) {
      if (!this.followed.has(id)) this.begin(id, path, table);
    }
  }

  dispose(): void {
    for (const [id, entry] of this.followed) this.end(id, entry);
  }

  private begin(id: string, path: string, table?: string): void {
    const entry: Followed = { path, table, stop: null, gone: false, renew: false, reload: coalescedReload(() => this.reload(id, entry)) };
    this.followed.set(id, entry);
    this.watch(entry);
  }

  private watch(entry: Followed): void {
    this.actions
      .watch(entry.path, (event) => {
        // A file replaced by a rename (how many programs save) or removed
        // takes the watch with it; anything but a change in place renews it.
        if (event.kind !== 'modify') entry.renew = true;
        entry.reload.changed();
      })
      .then(
        (stop) => {
          if (entry.gone) void stop().catch(() => undefined);
          else entry.stop = stop;
        },
        (error: unknown) => console.warn(`[Quillmor] Could not watch "${entry.path}" for changes:`, errorMessage(error)),
      );
  }

  private end(id: string, entry: Followed): void {
    entry.gone = true;
    entry.reload.stop();
    void entry.stop?.().catch(() => undefined);
    entry.stop = null;
    this.followed.delete(id);
  }

  private async reload(id: string, entry: Followed): Promise<void> {
    try {
      const data = await this.actions.load(entry.path, entry.table);
      if (!entry.gone) this.actions.reloaded(id, entry.path, data);
    } catch (error) {
      if (!entry.gone && !(error instanceof VectorLoadCancelledError)) this.actions.failed(id, entry.path, errorMessage(error));
    }
    if (entry.renew && !entry.gone) {
      entry.renew = false;
      const old = entry.stop;
      entry.stop = null;
      await old?.().catch(() => undefined);
      if (!entry.gone) this.watch(entry);
    }
  }
}
