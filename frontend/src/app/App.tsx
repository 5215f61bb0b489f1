import type { FeatureCollection } from 'geojson';
import { render } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { AddDataDialogProps } from '../addData/AddDataDialog';
import { LayerPanel, type LayerActions } from '../layerPanel/LayerPanel';
import { createLayer, moveLayer, removeLayer, updateLayer, withLayerOnTop, type LayerExtras, type UserLayer } from '../layers/model';
import { KeychainBanner } from '../credentials/KeychainBanner';
import { errorMessage, logFailure } from '../log';
import { MapView } from '../map/MapView';
import { closeBrowserMbtilesNotIn } from '../mbtiles/browserMbtiles';
import { isNativeShell } from '../native/bridge';
import { askLargeDataset } from '../native/localFiles';
import { isNativeDesktop } from '../native/runMode';
import { trackPostgisLayers } from '../postgis/connections';
import { Toasts } from '../notifications/Toasts';
import { usePlugins } from '../plugins/usePlugins';
import { forgetLayerConnection } from '../postgis/editableTables';
import type { DropSinks } from '../localData/droppedFiles';
import { SourceWatches, withReloadedData, withSavedData, withSourceProblem } from '../localData/sourceReload';
import { companionsOf, recordedCompanions, withCompanions, withFileAsItIsNow } from '../localData/sourceCompanions';
import type { FileBrowserProps } from '../fileBrowser/FileBrowser';
import { watchFile } from '../native/fileWatch';
import { listenForFileDrops } from '../native/fileDrops';
import { launchProjectPath, startOpenedProjectDrain } from '../project/nativeProjects';
import { ProjectBar, UnsavedChangesPrompt } from '../project/ProjectBar';
import { useProject } from './useProject';
import { ProcessingPanel } from '../processing/ProcessingPanel';
import { layerBounds, useScriptingHost } from '../servers/layerScripting';
import { fitMapTo } from '../servers/mapScripting';
import { NotebookPanel } from '../servers/NotebookPanel';
import { ServersPanel } from '../servers/ServersPanel';
import { followServerEnds } from '../servers/serverActions';
import type { SettingsDialogProps } from '../settings/SettingsDialog';
import './app.css';
import { useLazyPanel } from '../ui/useLazyPanel';

export function App() {
  const [layers, setLayers] = useState<UserLayer[]>([]);
  const addData = useLazyPanel<AddDataDialogProps>(
    async () => (await import('../addData/AddDataDialog')).AddDataDialog,
    'Add data dialog',
  );
  const downloads = useLazyPanel<{ onClose(): void }>(
    async () => (await import('../downloads/DownloadsPanel')).DownloadsPanel,
    'Downloads panel',
  );
  const project = useProject(layers, setLayers, isNativeShell() ? launchProjectPath() : null);
  const openPathRef = useRef(project.openPath);
  openPathRef.current = project.openPath;
  const [dropHint, setDropHint] = useState(false);
  const layersRef = useRef(layers);
  layersRef.current = layers;
  const { PluginsPanel, pluginsOpen, openPlugins, closePlugins } = usePlugins(setLayers, layersRef);
  // The Processing and Servers panels share the right-hand side: one at a time.
  const [sidePanel, setSidePanel] = useState<'processing' | 'servers' | null>(null);
  const files = useLazyPanel<FileBrowserProps>(
    async () => (await import('../fileBrowser/FileBrowser')).FileBrowser,
    'file browser',
  );
  const toggleSidePanel = (panel: 'processing' | 'servers') => {
    files.close();
    setNotebookOpen(false);
    setSidePanel((open) => (open === panel ? null : panel));
  };
  const [notebookOpen, setNotebookOpen] = useState(false);
  const settings = useLazyPanel<SettingsDialogProps>(
    async () => (await import('../settings/SettingsDialog')).SettingsDialog,
    'settings',
  );
  // One panel at a time: opening a dialog or the notebooks closes the side panels.
  const alone = (show: () => void) => () => {
    setSidePanel(null);
    files.close();
    show();
  };
  const openNotebooks = alone(() => setNotebookOpen(true));

  // In the shell, projects handed over by the system open as they arrive
  // (the launch project is the start-up project).
  useEffect(() => {
    if (!isNativeShell()) return undefined;
    return startOpenedProjectDrain((path) => openPathRef.current(path));
  }, []);

  // The Servers panel's lines follow servers that end on their own.
  useEffect(() => (isNativeShell() ? followServerEnds() : undefined), []);

  // Files dropped on the window: the shell reports them by path; a plain
  // browser hands them over on the workspace.
  const dropSinks = (): DropSinks => ({
    addLayer: showNewLayer,
    openProject: (text, source) => project.openText(text, source),
    largeDatasetQuestion: askLargeDataset,
  });
  const dropSinksRef = useRef(dropSinks);
  dropSinksRef.current = dropSinks;

  // Vector layers read from a local file follow it: the shell watches each
  // file and the layer is read again when it changes.
  const refreshRef = useRef(project.refresh);
  refreshRef.current = project.refresh;
  const [sourceWatches] = useState(() =>
    isNativeShell()
      ? new SourceWatches({
          watch: watchFile,
          load: async (path, table) => (await import('../localData/vectorFile')).loadVectorFromPath(path, { layer: table }),
          reloaded: (id, path, data) => {
            refreshRef.current((list) => withReloadedData(list, id, path, data));
            noteCompanions(id, path, (change) => refreshRef.current(change));
          },
          failed: (id, path, problem) => refreshRef.current((list) => withSourceProblem(list, id, path, problem)),
        })
      : null,
  );
  useEffect(() => sourceWatches?.sync(layers), [layers]);
  useEffect(() => () => sourceWatches?.dispose(), []);
  useEffect(() => {
    if (!isNativeShell()) return undefined;
    let stop: (() => void) | null = null;
    let gone = false;
    listenForFileDrops({
      enter: () => setDropHint(true),
      leave: () => setDropHint(false),
      drop: (paths) => {
        setDropHint(false);
        import('../localData/droppedFiles').then(
          ({ loadDroppedPaths }) => loadDroppedPaths(paths, dropSinksRef.current()),
          (error: unknown) => logFailure('Loading the file reader failed', error),
        );
      },
    }).then(
      (unlisten) => (gone ? unlisten() : (stop = unlisten)),
      (error: unknown) => logFailure('Could not listen for dropped files', error),
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, []);
  const browserDrop = isNativeShell()
    ? {}
    : {
        onDragOver: (event: DragEvent) => {
          if (!event.dataTransfer?.types.includes('Files')) return;
          event.preventDefault();
          setDropHint(true);
        },
        onDragLeave: () => setDropHint(false),
        onDrop: (event: DragEvent) => {
          const files = Array.from(event.dataTransfer?.files ?? []);
          if (!files.length) return;
          event.preventDefault();
          setDropHint(false);
          import('../localData/droppedFiles').then(
            ({ loadDroppedFiles }) => loadDroppedFiles(files, dropSinksRef.current()),
            (error: unknown) => logFailure('Loading the file reader failed', error),
          );
        },
      };

  // Notebooks drive the layer list through the scripting interface.
  useScriptingHost(layers, setLayers);

  // MBTiles files opened in the page stay open while a layer draws them.
  useEffect(() => closeBrowserMbtilesNotIn(layers), [layers]);
  // A database connection goes when the last layer drawing from it does.
  useEffect(() => {
    if (isNativeShell()) trackPostgisLayers(layers);
  }, [layers]);

  const actions = useMemo<LayerActions>(
    () => ({
      setVisible: (id, visible) => setLayers((list) => updateLayer(list, id, { visible })),
      setOpacity: (id, opacity) => setLayers((list) => updateLayer(list, id, { opacity })),
      move: (id, step) => setLayers((list) => moveLayer(list, id, step)),
      remove: (id) =>
        setLayers((list) => {
          const gone = list.find((layer) => layer.id === id);
          if (gone) forgetLayerConnection(gone);
          return removeLayer(list, id);
        }),
      update: (id, change) => setLayers((list) => updateLayer(list, id, change)),
      markSaved: (id, data) => {
        setLayers((list) => withSavedData(list, id, data));
        // Writing the features may have rewritten the file's companions too.
        const path = layersRef.current.find((layer) => layer.id === id)?.sourcePath;
        if (path) noteCompanions(id, path, setLayers);
      },
      chooseSourceAgain: (id) => void chooseLayerSourceAgain(id),
      readFileAsItIsNow: (id) => setLayers((list) => list.map((layer) => (layer.id === id ? withFileAsItIsNow(layer) : layer))),
    }),
    [],
  );

  /**
   * The companions a layer's file is read with now, kept as what it was read
   * with once it was read or written again (a layer that keeps none stays so).
   */
  function noteCompanions(id: string, path: string, apply: (change: (list: UserLayer[]) => UserLayer[]) => void) {
    companionsOf(path).then(
      (companions) =>
        apply((list) => {
          const layer = list.find((candidate) => candidate.id === id && candidate.sourcePath === path);
          const kept = layer && recordedCompanions(layer);
          if (!layer || !kept || !companions || JSON.stringify(kept) === JSON.stringify(companions)) return list;
          return updateLayer(list, id, { metadata: withCompanions(layer.metadata, companions) });
        }),
      (problem: unknown) => console.warn(`[Quillmor] Could not list the files read with "${path}":`, errorMessage(problem)),
    );
  }

  /** The user picks a GeoTIFF layer's file again: the layer is drawn from it where it stands, in its own style. */
  async function chooseLayerSourceAgain(id: string) {
    const layer = layersRef.current.find((candidate) => candidate.id === id);
    if (!layer) return;
    try {
      const { chooseRasterAgain } = await import('../localData/rasterFile');
      const chosen = await chooseRasterAgain(layer.sourcePath);
      if (!chosen) return;
      setLayers((list) =>
        updateLayer(list, id, { display: chosen.display, sourcePath: chosen.path, sourceProblem: undefined, chooseSourceAgain: undefined }),
      );
    } catch (problem) {
      logFailure(`Could not draw layer "${layer.name}" from the chosen file`, problem);
      setLayers((list) => updateLayer(list, id, { sourceProblem: errorMessage(problem) || 'Could not read the chosen file.' }));
    }
  }

  // A new layer joins the list on top, with the map showing all of it.
  const showNewLayer = (name: string, data: FeatureCollection, extras?: LayerExtras) => {
    const layer = createLayer(name, data, extras);
    setLayers((list) => withLayerOnTop(list, layer));
    const bounds = layerBounds(layer);
    if (bounds) {
      try {
        fitMapTo(bounds);
      } catch (error) {
        logFailure('Could not show the new layer', error);
      }
    }
  };

  const addLayer = (name: string, data: FeatureCollection, extras?: LayerExtras) => {
    showNewLayer(name, data, extras);
    addData.close();
  };

  return (
    <div class="app">
      <header class="toolbar">
        <span class="brand">Quillmor</span>
        <ProjectBar
          recent={project.recent}
          onOpen={project.openWithDialog}
          onOpenFile={(file) => void file.text().then((text) => project.openText(text, { path: null, fileName: file.name }))}
          onOpenRecent={(path) => void project.openPath(path, 'Failed to open recent project')}
          onRemoveRecent={project.removeRecent}
          onSave={() => void project.save()}
          onSaveAs={() => void project.saveAs()}
        />
        <button type="button" class="button button-primary" onClick={alone(addData.show)}>
          Add data
        </button>
        <button type="button" class="button" onClick={alone(openPlugins)}>
          Plugins
        </button>
        {isNativeShell() && (
          <button
            type="button"
            class="button"
            onClick={() => {
              setSidePanel(null);
              setNotebookOpen(false);
              files.show();
            }}
          >
            Files
          </button>
        )}
        {isNativeDesktop() && (
          <button type="button" class="button" onClick={alone(downloads.show)}>
            Downloads
          </button>
        )}
        {/* The project's name fills the free space, so the buttons stay put when it appears or changes. */}
        <span class="toolbar-spacer">
          {project.name && (
            <span class="project-name" data-testid="project-name" title={project.name}>
              {project.name}
              {project.unsaved && <span class="unsaved-mark" title="Unsaved changes"> •</span>}
            </span>
          )}
        </span>
        <div class="toolbar-group">
        <button type="button" class="button" aria-pressed={sidePanel === 'processing'} onClick={() => toggleSidePanel('processing')}>
          Processing
        </button>
        <button type="button" class="button" onClick={openNotebooks}>
          Notebooks
        </button>
        <button type="button" class="button" aria-pressed={sidePanel === 'servers'} onClick={() => toggleSidePanel('servers')}>
          Servers
        </button>
        <button type="button" class="button" onClick={alone(settings.show)}>
          Settings
        </button>
        </div>
      </header>
      <KeychainBanner />
      {project.error && (
        <p class="workspace-error" role="alert" data-testid="workspace-error">
          {project.error}
          <button type="button" class="icon-button" aria-label="Dismiss" onClick={project.clearError}>
            ×
          </button>
        </p>
      )}
      <main class="workspace" data-startup={project.restoring ? 'restoring' : 'settled'} {...browserDrop}>
        {dropHint && <div class="drop-hint">Drop files to add them to the map</div>}
        <MapView layers={layers} restoreView={project.restoredView} />
        <LayerPanel layers={layers} actions={actions} />
        {/* Side panels sit over the map, below the toolbar however many rows it takes. */}
        {sidePanel === 'servers' && (
          <ServersPanel onClose={() => setSidePanel(null)} onOpenNotebook={openNotebooks} />
        )}
        {sidePanel === 'processing' && (
          <ProcessingPanel
            layers={layers}
            onAddLayer={showNewLayer}
            onClose={() => setSidePanel(null)}
          />
        )}
        {files.Panel && <files.Panel sinks={() => dropSinksRef.current()} onClose={files.close} />}
        {notebookOpen && <NotebookPanel onClose={() => setNotebookOpen(false)} />}
      </main>
      {addData.Panel && <addData.Panel onAdd={addLayer} onClose={addData.close} />}
      {pluginsOpen && PluginsPanel && <PluginsPanel onClose={closePlugins} />}
      {downloads.Panel && <downloads.Panel onClose={downloads.close} />}
      {settings.Panel && <settings.Panel onClose={settings.close} />}
      {project.prompt && <UnsavedChangesPrompt name={project.name} reason={project.prompt} onAnswer={(choice) => void project.answerPrompt(choice)} />}
      <Toasts />
    </div>
  );
}

export function renderApp(root: HTMLElement): void {
  root.replaceChildren();
  render(<App />, root);
}
