import type { FeatureCollection } from 'geojson';
import { render } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { AddDataDialogProps } from '../addData/AddDataDialog';
import { LayerPanel, type LayerActions } from '../layers/LayerPanel';
import { createLayer, moveLayer, removeLayer, updateLayer, type LayerExtras, type UserLayer } from '../layers/model';
import { KeychainBanner } from '../credentials/KeychainBanner';
import { errorMessage, logFailure } from '../log';
import { MapView } from '../map/MapView';
import { closeBrowserMbtilesNotIn } from '../mbtiles/browserMbtiles';
import { isNativeShell } from '../native/bridge';
import { isNativeDesktop } from '../native/runMode';
import { notify } from '../notifications/store';
import { trackPostgisLayers } from '../postgis/connections';
import { Toasts } from '../notifications/Toasts';
import { usePlugins } from '../plugins/usePlugins';
import { forgetLayerConnection } from '../postgis/editableTables';
import { ProcessingPanel } from '../processing/ProcessingPanel';
import { layerBounds, useScriptingHost } from '../servers/layerScripting';
import { fitMapTo } from '../servers/mapScripting';
import { NotebookPanel } from '../servers/NotebookPanel';
import { ServersPanel } from '../servers/ServersPanel';
import type { SettingsDialogProps } from '../settings/SettingsDialog';
import './app.css';
import { useLazyPanel } from './useLazyPanel';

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
  const [projectName, setProjectName] = useState<string | null>(null);
  const layersRef = useRef(layers);
  layersRef.current = layers;
  const { PluginsPanel, pluginsOpen, openPlugins, closePlugins } = usePlugins(setLayers, layersRef);
  // The Processing and Servers panels share the right-hand side: one at a time.
  const [sidePanel, setSidePanel] = useState<'processing' | 'servers' | null>(null);
  const toggleSidePanel = (panel: 'processing' | 'servers') => setSidePanel((open) => (open === panel ? null : panel));
  const [notebookOpen, setNotebookOpen] = useState(false);
  const settings = useLazyPanel<SettingsDialogProps>(
    async () => (await import('../settings/SettingsDialog')).SettingsDialog,
    'settings',
  );

  // In the shell: the launch project opens with the workspace, and projects
  // handed over later open as they arrive.
  useEffect(() => {
    if (!isNativeShell()) return undefined;
    let stop: (() => void) | null = null;
    let unmounted = false;
    const open = async (path: string) => {
      const { readNativeProject } = await import('../project/projectFile');
      try {
        const project = await readNativeProject(path);
        setLayers(project.layers.map((layer) => createLayer(layer.name, layer.data)));
        setProjectName(project.name);
      } catch (error) {
        logFailure('Failed to open native project path', error);
        notify('error', errorMessage(error) || 'Could not open project.');
      }
    };
    import('../project/nativeProjects').then(({ launchProjectPath, startOpenedProjectDrain }) => {
      if (unmounted) return;
      const launch = launchProjectPath();
      if (launch) void open(launch);
      stop = startOpenedProjectDrain(open);
    }, (error: unknown) => logFailure('Loading the project opener failed', error));
    return () => {
      unmounted = true;
      stop?.();
    };
  }, []);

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
    }),
    [],
  );

  // A tool's result joins the list on top, with the map showing all of it.
  const addResultLayer = (name: string, data: FeatureCollection, extras?: LayerExtras) => {
    const layer = createLayer(name, data, extras);
    setLayers((list) => [layer, ...list]);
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
    setLayers((list) => [createLayer(name, data, extras), ...list]);
    addData.close();
  };

  return (
    <div class="app">
      <header class="toolbar">
        <span class="brand">Quillmor</span>
        {projectName && <span class="project-name" data-testid="project-name">{projectName}</span>}
        <button type="button" class="button button-primary" onClick={addData.show}>
          Add data
        </button>
        <button type="button" class="button" onClick={openPlugins}>
          Plugins
        </button>
        {isNativeDesktop() && (
          <button type="button" class="button" onClick={downloads.show}>
            Downloads
          </button>
        )}
        <span class="toolbar-spacer" />
        <button type="button" class="button" aria-pressed={sidePanel === 'processing'} onClick={() => toggleSidePanel('processing')}>
          Processing
        </button>
        <button type="button" class="button" onClick={() => setNotebookOpen(true)}>
          Notebooks
        </button>
        <button type="button" class="button" aria-pressed={sidePanel === 'servers'} onClick={() => toggleSidePanel('servers')}>
          Servers
        </button>
        <button type="button" class="button" onClick={settings.show}>
          Settings
        </button>
      </header>
      <KeychainBanner />
      <main class="workspace">
        <MapView layers={layers} />
        <LayerPanel layers={layers} actions={actions} />
      </main>
      {addData.Panel && <addData.Panel onAdd={addLayer} onClose={addData.close} />}
      {pluginsOpen && PluginsPanel && <PluginsPanel onClose={closePlugins} />}
      {sidePanel === 'servers' && (
        <ServersPanel onClose={() => setSidePanel(null)} onOpenNotebook={() => setNotebookOpen(true)} />
      )}
      {sidePanel === 'processing' && (
        <ProcessingPanel
          layers={layers}
          onAddLayer={addResultLayer}
          onClose={() => setSidePanel(null)}
        />
      )}
      {notebookOpen && <NotebookPanel onClose={() => setNotebookOpen(false)} />}
      {downloads.Panel && <downloads.Panel onClose={downloads.close} />}
      {settings.Panel && <settings.Panel onClose={settings.close} />}
      <Toasts />
    </div>
  );
}

export function renderApp(root: HTMLElement): void {
  root.replaceChildren();
  render(<App />, root);
}
