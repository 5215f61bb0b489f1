// The workspace's project: which file it is, whether it has unsaved changes,
// opening (from the dialog, the recent list, the system, drops and the
// start-up setting, and after the shell reloaded the page, its saved file),
// saving, and the unsaved-changes prompt that stands in front of every open
// and of closing the window and goes once nothing is unsaved.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { createLayer, holdsEditsNotInSource, updateLayer, type UserLayer } from '../layers/model';
import type { MapViewState } from '../layers/mapView';
import { withReloadedData, withSourceProblem } from '../localData/sourceReload';
import { errorMessage, logFailure } from '../log';
import { invoke, isNativeShell, listen } from '../native/bridge';
import { readLocalText } from '../native/localFiles';
import { pickPaths } from '../native/openDialog';
import { notify, withdraw } from '../notifications/store';
import { pageWasRecovered } from '../startup/recovery';
import { workspaceMapView } from '../map/workspace';
import {
  layersNotKept,
  notKeptWarning,
  notSaved,
  parseProject,
  ProjectFormatError,
  projectNameOf,
  projectText,
  readNativeProject,
  RecentProjectGoneError,
  type Project,
} from '../project/projectFile';
import {
  forgetGoneProject,
  forgetRecentProject,
  readRecentProjects,
  readStartupSetting,
  rememberRecentProject,
  startupProjectPath,
  type RecentProject,
} from '../project/recentProjects';
import {
  guardStartupRestore,
  noteOpenProject,
  openProjectBeforeRecovery,
  projectNotReopened,
  restoreStartupProject,
  startupRestoreSkipped,
} from '../project/startupRestore';
import type { PromptChoice } from '../project/unsavedChanges';
import { pathInProject } from '../project/projectPaths';
import { chooseAgainWarning, readsOtherwiseWarning, type GoneWarning } from '../localData/projectReread';
import { companionsOf, featuresDigest, keptSavedFeatures, recordedCompanions, withCompanions, type Companions } from '../localData/sourceCompanions';

export const CLOSE_REQUESTED_EVENT = 'quillmor://close-requested';
const COULD_NOT_OPEN = 'Could not open project.';
const PROJECT_FILTER = { name: 'Quillmor project', extensions: ['quillmor', 'json'] };

type Action = () => Promise<void> | void;

const hasProjectExtension = (path: string) => /\.quillmor(\.json)?$/i.test(path);

/**
 * The document title: the project's name, marked while it has unsaved
 * changes, before the application's title (which a deployment may rename).
 */
export function documentTitle(name: string | null, unsaved: boolean, appTitle: string): string {
  if (!name && !unsaved) return appTitle;
  return `${unsaved ? '• ' : ''}${name ?? 'Untitled project'} — ${appTitle}`;
}

function downloadText(fileName: string, text: string): void {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  link.download = fileName;
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 0);
}

export type LayerListChange = (list: UserLayer[]) => UserLayer[];

/** Said when the window is closed during a save: it closes once the save has ended. */
export const closesOnceSaved = (name: string | null) =>
  `Saving ${name ? `“${name}”` : 'the project'}: Quillmor closes once the project is saved.`;

/** Said when a project is opened during a save: it opens once the save has ended. */
export const opensOnceSaved = (name: string | null, next: string) =>
  `Saving ${name ? `“${name}”` : 'the project'}: “${next}” opens once the project is saved.`;

/**
 * A save as the person asked for it: the project open then (`opened`
 * counts the projects loaded), its file, name, layers and map view.
 */
interface SaveRequest {
  opened: number;
  path: string | null;
  name: string | null;
  layers: UserLayer[];
  view: MapViewState | null;
}

/** The list with the companions a layer's file was read with now, where the layer kept none (a project saved before they were kept). */
function withFirstCompanions(layers: UserLayer[], id: string, companions: Companions | null): UserLayer[] {
  const layer = layers.find((candidate) => candidate.id === id);
  if (!layer || !companions || recordedCompanions(layer)) return layers;
  return updateLayer(layers, id, { metadata: withCompanions(layer.metadata, companions) });
}

/**
 * By layer id, what the file of each layer holding edits not in it read as
 * when the edits were made: its features' digest, or the one the project
 * kept while the file has not been read again ('' for none).
 */
async function sourceDigests(layers: readonly UserLayer[]): Promise<Map<string, string>> {
  const digests = new Map<string, string>();
  for (const layer of layers) {
    if (layer.display || !layer.sourcePath || !layer.savedData || !holdsEditsNotInSource(layer)) continue;
    const digest = layer.sourceDigest ?? (await featuresDigest(layer.savedData));
    if (digest) digests.set(layer.id, digest);
  }
  return digests;
}

/**
 * A notice naming `names` that follows them: it changes as the list does and
 * goes once it is empty; one the person closed comes back only for a name
 * not in it.
 */
function useFollowingNotice(names: string[], warningOf: (names: readonly string[]) => GoneWarning | null) {
  const notice = useRef<{ key: string; names: string[] } | null>(null);
  useEffect(() => {
    const shown = notice.current;
    const warning = warningOf(names);
    if (shown?.key === warning?.options.dedupeKey) return;
    const stillShown = shown ? withdraw(shown.key) : false;
    const grew = names.some((name) => !shown?.names.includes(name));
    notice.current = warning && { key: warning.options.dedupeKey ?? '', names };
    if (warning && (stillShown || grew)) notify('warning', warning.message, warning.detail, warning.options);
  }, [names.join('\n')]);
}

export function useProject(
  layers: UserLayer[],
  setLayers: (layers: UserLayer[] | LayerListChange) => void,
  launchPath: string | null,
) {
  const [path, setPath] = useState<string | null>(null);
  const [name, setName] = useState<string | null>(null);
  // The layer list as it was last loaded or saved: any other list is a change.
  const [clean, setClean] = useState<UserLayer[]>(layers);
  const [recent, setRecent] = useState<RecentProject[]>(readRecentProjects);
  const [prompt, setPrompt] = useState<null | 'open' | 'close'>(null);
  const [error, setError] = useState<string | null>(null);
  const [restoring, setRestoring] = useState(false);
  // The view of the project last loaded, which the map shows once its layers are drawn.
  const [restoredView, setRestoredView] = useState<MapViewState | null>(null);
  const unsaved = layers !== clean;

  const live = useRef({ layers, unsaved, path, name });
  live.current = { layers, unsaved, path, name };
  const generation = useRef(0);
  // How many projects have been loaded: a save belongs to the project open when it was asked for.
  const opened = useRef(0);
  const pending = useRef<Action | null>(null);
  // The save under way, if any: a later save, the prompt's action and the
  // window's closing wait for it, so that no save the person asked for is
  // overtaken or cut off.
  const saving = useRef<Promise<boolean> | null>(null);

  // The title the page started with, as the deployment policy set it.
  const appTitle = useRef(document.title || 'Quillmor');
  useLayoutEffect(() => {
    document.title = documentTitle(name, unsaved, appTitle.current);
  }, [name, unsaved]);

  /**
   * Changes the list the way reading a source file again does: a workspace
   * without unsaved changes stays without them, since the project keeps
   * its local layers' files, not their contents.
   */
  const refresh = (change: LayerListChange) =>
    setLayers((list) => {
      const next = change(list);
      if (next !== list) setClean((was) => (was === list ? next : was));
      return next;
    });

  /**
   * The loaded project's layers drawn again from their sources: local files
   * in the shell, WCS coverages wherever the page runs.
   */
  const rereadSources = async (loaded: UserLayer[], fromProject: ReadonlyMap<string, string>) => {
    const loadedGeneration = generation.current;
    const shell = isNativeShell();
    try {
      const [
        { rereadLocalLayers, goneFilesWarning, withSourceAt, CHOOSE_RASTER_AGAIN },
        { loadVectorFromPath },
        { loadNativeRaster },
        { coverageDisplay },
        { readMbtilesMetadataByPath },
        { RequestLimiter },
      ] =
        await Promise.all([
          import('../localData/projectReread'),
          import('../localData/vectorFile'),
          import('../localData/rasterFile'),
          import('../ogc/serviceLayers'),
          import('../native/mbtiles'),
          import('../async/requestLimiter'),
        ]);
      // Sources are read side by side; large files one at a time, so that few are held at once.
      const largeReads = new RequestLimiter(1);
      const outcome = await rereadLocalLayers(
        loaded,
        shell ? (source, table) => loadVectorFromPath(source, { layer: table, largeReads }) : null,
        {
          coverage: coverageDisplay,
          ...(shell
            ? {
                raster: async (source: string) => (await loadNativeRaster(source)).display,
                mbtiles: readMbtilesMetadataByPath,
                companions: companionsOf,
              }
            : {}),
        },
        fromProject,
      );
      if (generation.current !== loadedGeneration) return;
      refresh((list) => {
        let next = list;
        for (const { id, path: moved } of outcome.moved)
          next = next.map((layer) => (layer.id === id ? withSourceAt(layer, moved) : layer));
        for (const { id } of outcome.chooseAgain)
          next = updateLayer(next, id, { sourceProblem: CHOOSE_RASTER_AGAIN, chooseSourceAgain: true });
        for (const { id, path: source, data, companions } of outcome.read)
          next = withFirstCompanions(withReloadedData(next, id, source, data), id, companions);
        // The file reads as it did when the edits were made: they are measured against it from now on.
        for (const { id, data, companions } of outcome.baseline)
          next = withFirstCompanions(updateLayer(next, id, { savedData: data, sourceDigest: undefined }), id, companions);
        for (const { id, problem, data, companions } of outcome.changed)
          next = updateLayer(next, id, { sourceProblem: keptSavedFeatures(problem), fileReadsOtherwise: { data, companions } });
        for (const { id, display } of outcome.drawn) next = updateLayer(next, id, { display, sourceProblem: undefined });
        for (const { id, path: source, problem } of outcome.failed)
          next = source ? withSourceProblem(next, id, source, problem) : updateLayer(next, id, { sourceProblem: problem });
        return next;
      });
      for (const { id, problem } of outcome.failed) {
        const name = loaded.find((layer) => layer.id === id)?.name ?? id;
        console.warn(`[Quillmor] Could not draw layer "${name}" again from its source:`, problem);
      }
      // The notices of GeoTIFF files to choose again and of files that read otherwise follow the layers (below).
      const gone = goneFilesWarning(outcome.gone, shell);
      if (gone) notify('warning', gone.message, gone.detail, gone.options);
    } catch (problem) {
      logFailure("Could not read the project's layers again from their sources", problem);
    }
  };

  const load = (project: Project, from: string | null) => {
    // Where each local source lies by its path from the project's folder, tried when its saved path names no file.
    const fromProject = new Map<string, string>();
    const next = project.layers.map((layer) => {
      const created = createLayer(layer.name, layer.data, {
        display: layer.display,
        sourcePath: layer.sourcePath,
        metadata: layer.metadata,
      });
      const moved = from && layer.sourceRelativePath ? pathInProject(from, layer.sourceRelativePath) : null;
      if (moved) fromProject.set(created.id, moved);
      if (layer.visible !== undefined) created.visible = layer.visible;
      if (layer.opacity !== undefined) created.opacity = layer.opacity;
      if (layer.color !== undefined) created.color = layer.color;
      // Its features hold edits its file does not: until the file is read again, nothing they were edited from is
      // known but the digest of what it read as then ('' when the project kept none).
      if (layer.editsNotInSource && created.savedData) {
        created.savedData = { type: 'FeatureCollection', features: [] };
        created.sourceDigest = layer.sourceDigest ?? '';
      }
      return created;
    });
    generation.current += 1;
    opened.current += 1;
    setLayers(next);
    setClean(next);
    setPath(from);
    setName(project.name);
    setError(null);
    setRestoredView(project.view ?? null);
    if (from && !/^content:/i.test(from)) setRecent(rememberRecentProject(from, project.name));
    noteOpenProject(isNativeShell() ? from : null);
    void rereadSources(next, fromProject);
  };

  /** Runs `action` now, or, with unsaved changes, once the user answers the prompt (a later one replaces it). */
  const guard = (action: Action, reason: 'open' | 'close' = 'open') => {
    if (!live.current.unsaved) return void action();
    pending.current = action;
    setPrompt(reason);
  };

  /**
   * Opens `project`, behind the prompt when something is unsaved. During a
   * save it waits, and says so, until the saves have ended: what is unsaved
   * is known only then.
   */
  const openProject = async (project: Project, from: string | null) => {
    if (saving.current) {
      const key = 'open-after-save';
      notify('info', opensOnceSaved(live.current.name, project.name), undefined, { dedupeKey: key, sticky: true });
      while (saving.current) await saving.current;
      withdraw(key);
    }
    guard(() => load(project, from));
  };

  const openPath = async (target: string, what = 'Failed to open native project path') => {
    let project: Project;
    try {
      project = await readNativeProject(target);
    } catch (problem) {
      if (problem instanceof RecentProjectGoneError) {
        forgetGoneProject(target);
        setRecent(readRecentProjects());
      }
      logFailure(problem instanceof ProjectFormatError ? 'Failed to open dropped project' : what, problem);
      setError(errorMessage(problem) || COULD_NOT_OPEN);
      return;
    }
    await openProject(project, target);
  };

  /** A dropped project file's text. */
  const openText = async (text: string, source: { path: string | null; fileName: string }) => {
    let project: Project;
    try {
      project = parseProject(text, source.path ?? source.fileName);
    } catch (problem) {
      logFailure('Failed to open dropped project', problem);
      setError(errorMessage(problem) || COULD_NOT_OPEN);
      return;
    }
    await openProject(project, source.path);
  };

  const openWithDialog = () =>
    guard(async () => {
      try {
        const [picked] = await pickPaths([PROJECT_FILTER], false);
        if (!picked) return;
        load(parseProject(await readLocalText(picked), picked), picked);
      } catch (problem) {
        logFailure('Failed to open project', problem);
        setError(errorMessage(problem) || COULD_NOT_OPEN);
      }
    });

  /** Whether the project a save was asked for is still the one open. */
  const stillOpen = (request: SaveRequest) => opened.current === request.opened;

  /**
   * Writes the project of `request` to `target` (the fs plugin replaces the
   * file atomically). The workspace takes the saved state only while that
   * project is still open.
   */
  const writeTo = async (target: string, request: SaveRequest) => {
    const projectName = request.name ?? projectNameOf(target);
    const saved = request.layers;
    const digests = await sourceDigests(saved);
    try {
      await invoke('plugin:fs|write_text_file', {
        path: target,
        data: projectText(projectName, saved, request.view, target, digests),
      });
    } catch (problem) {
      throw new Error(notSaved(target, errorMessage(problem)));
    }
    // The file holds what was asked for; the workspace follows only while it still shows that project.
    if (!stillOpen(request)) return;
    setClean(saved);
    // Seen at once by a close or an open that waited for this save.
    live.current.unsaved = live.current.layers !== saved;
    setPath(target);
    setName(projectName);
    setRecent(rememberRecentProject(target, projectName));
    noteOpenProject(target);
    const notKept = notKeptWarning(layersNotKept(saved));
    if (notKept) notify('warning', notKept.message, notKept.detail, notKept.options);
  };

  const saveFailed = (problem: unknown): false => {
    logFailure('Failed to save project', problem);
    setError(errorMessage(problem) || 'Could not save project.');
    return false;
  };

  /** The save of the workspace as it is now. */
  const request = (): SaveRequest => ({
    opened: opened.current,
    path: live.current.path,
    name: live.current.name,
    layers: live.current.layers,
    view: workspaceMapView(),
  });

  /**
   * Runs `save` for the workspace as it is now, once the save under way, if
   * any, has ended; the close and the prompt wait for it too. A save whose
   * project another one has replaced by then is dropped.
   */
  const inTurn = (save: (asked: SaveRequest) => Promise<boolean>): Promise<boolean> => {
    const asked = request();
    const run = async () => {
      if (stillOpen(asked)) return save(asked);
      console.info(`[Quillmor] A save of "${asked.name ?? 'Untitled project'}" was dropped: another project replaced it.`);
      return false;
    };
    const before = saving.current;
    const turn = (before ?? Promise.resolve(false)).then(run, run);
    saving.current = turn;
    void turn.finally(() => {
      if (saving.current === turn) saving.current = null;
    });
    return turn;
  };

  /** Answers whether the project was saved (false when the user cancelled or it failed). */
  const saveAs = () => inTurn(saveAsNow);
  const saveAsNow = async (asked: SaveRequest): Promise<boolean> => {
    setError(null);
    const projectName = asked.name ?? 'Untitled project';
    try {
      if (!isNativeShell()) {
        downloadText(`${projectName}.quillmor`, projectText(projectName, asked.layers, asked.view));
        if (stillOpen(asked)) {
          setClean(asked.layers);
          setName(projectName);
        }
        return true;
      }
      // The dialog starts in the open project's folder, where there is one.
      const fileName = `${projectName}.quillmor`;
      const current = asked.path;
      const defaultPath = (current && pathInProject(current, fileName)) ?? fileName;
      const target = await invoke<string | null>('plugin:dialog|save', { options: { filters: [PROJECT_FILTER], defaultPath } });
      if (!target) return false;
      if (!hasProjectExtension(target)) throw new Error('Project files end in .quillmor or .quillmor.json.');
      await writeTo(target, asked);
      return true;
    } catch (problem) {
      return saveFailed(problem);
    }
  };

  const save = () => inTurn(saveNow);
  const saveNow = async (asked: SaveRequest): Promise<boolean> => {
    const target = asked.path;
    if (!target || !isNativeShell() || /^https?:/i.test(target)) return saveAsNow(asked);
    setError(null);
    try {
      await writeTo(target, asked);
      return true;
    } catch (problem) {
      return saveFailed(problem);
    }
  };

  const answerPrompt = async (choice: PromptChoice) => {
    const action = pending.current;
    setPrompt(null);
    pending.current = null;
    if (choice === 'cancel' || !action) return;
    if (choice === 'save' && !(await save())) return;
    // A save under way ends before the action replaces the workspace or closes the window.
    await saving.current;
    // The changes are saved or given up: the action replaces the workspace.
    setClean(live.current.layers);
    live.current.unsaved = false;
    await action();
  };

  // A save that ends while the prompt asks (the person saved, then closed at
  // once) leaves nothing to ask about: the waiting action goes ahead.
  useEffect(() => {
    if (!prompt || unsaved) return;
    const action = pending.current;
    setPrompt(null);
    pending.current = null;
    void action?.();
  }, [prompt, unsaved]);

  // The notices of GeoTIFF files to choose again and of files that no longer
  // read as they did say how many layers still wait, and go once none does
  // (chosen or read as it is now, removed, or another project opened).
  useFollowingNotice(layers.filter((layer) => layer.chooseSourceAgain).map((layer) => layer.name), chooseAgainWarning);
  useFollowingNotice(layers.filter((layer) => layer.fileReadsOtherwise).map((layer) => layer.name), readsOtherwiseWarning);

  // Closing the main window waits for the prompt when something is unsaved.
  useEffect(() => {
    const destroy = () => invoke('plugin:window|destroy', {}).then(() => undefined);
    if (!isNativeShell()) {
      const beforeUnload = (event: BeforeUnloadEvent) => {
        if (live.current.unsaved) event.preventDefault();
      };
      window.addEventListener('beforeunload', beforeUnload);
      return () => window.removeEventListener('beforeunload', beforeUnload);
    }
    let stop: (() => Promise<void>) | null = null;
    let gone = false;
    // A close asked for during a save waits for it, then asks only about what the save did not keep.
    const close = async () => {
      const running = saving.current;
      if (running) {
        notify('info', closesOnceSaved(live.current.name), undefined, { dedupeKey: 'close-after-save' });
        await running;
      }
      guard(destroy, 'close');
    };
    listen(CLOSE_REQUESTED_EVENT, () => void close()).then(
      (unlisten) => (gone ? void unlisten() : (stop = unlisten)),
      (problem: unknown) => logFailure('Could not listen for the window closing', problem),
    );
    return () => {
      gone = true;
      void stop?.();
    };
  }, []);

  // The start-up project: the launch project, else the start-up setting's.
  useEffect(() => {
    if (!isNativeShell()) return undefined;
    // A page reloaded after its process ended opens the project that was open, from its saved file.
    const recovered = pageWasRecovered();
    const chosen =
      (recovered ? openProjectBeforeRecovery() : null) ?? launchPath ?? startupProjectPath(readStartupSetting(), readRecentProjects());
    if (!chosen) return undefined;
    const guard = guardStartupRestore(chosen, recovered);
    if (guard.skip) {
      noteOpenProject(null);
      notify('warning', startupRestoreSkipped(projectNameOf(chosen)), undefined, { dedupeKey: 'startup-project', sticky: true });
      return undefined;
    }
    setRestoring(true);
    const restore = restoreStartupProject(chosen, {
      read: (target, signal) => readNativeProject(target, signal),
      generation: () => generation.current,
      hasUnsavedChanges: () => live.current.unsaved,
      load: (project, from) => load(project, from),
      showDefault: () => {
        generation.current += 1;
        setRestoring(false);
      },
      forget: (target) => {
        forgetGoneProject(target);
        setRecent(readRecentProjects());
      },
      // After a reload the person expects the project back: say that it is not, and why.
      warn: (message, dedupeKey, problem) =>
        recovered
          ? notify('warning', projectNotReopened(projectNameOf(chosen)), errorMessage(problem), { dedupeKey: 'recovered-project', sticky: true })
          : notify('warning', message, undefined, { dedupeKey }),
    });
    void restore.settled.then(() => {
      setRestoring(false);
      guard.settled();
    });
    return () => {
      guard.cancel();
      restore.abort();
    };
  }, []);

  return {
    path,
    name,
    unsaved,
    recent,
    prompt,
    error,
    restoring,
    restoredView,
    clearError: () => setError(null),
    refresh,
    openPath,
    openText,
    openWithDialog,
    save,
    saveAs,
    answerPrompt,
    removeRecent: (target: string) => setRecent(forgetRecentProject(target)),
  };
}
