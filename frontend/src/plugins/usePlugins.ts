// The workspace's side of external plugins: it lends plugins its layer list,
// runs the plugin sync when it mounts and whenever the desktop settings
// change, and opens the Plugins panel on demand (loaded on first use).
import type { MutableRef, StateUpdater, Dispatch } from 'preact/hooks';
import { useEffect } from 'preact/hooks';
import { useLazyPanel } from '../ui/useLazyPanel';
import { createLayer, removeLayer, updateLayer, withLayerOnTop, type UserLayer } from '../layers/model';
import { logFailure } from '../log';
import { onDesktopSettingsChange } from './desktopSettings';
import { syncExternalPlugins } from './externalPlugins';
import { setWorkspaceLayers } from '../map/workspace';

export function usePlugins(setLayers: Dispatch<StateUpdater<UserLayer[]>>, layers: MutableRef<UserLayer[]>) {
  useEffect(() => {
    setWorkspaceLayers({
      add: (name, data) => {
        const layer = createLayer(name, data);
        setLayers((list) => withLayerOnTop(list, layer));
        return layer.id;
      },
      list: () => layers.current.map(({ id, name }) => ({ id, name })),
      remove: (id) => setLayers((list) => removeLayer(list, id)),
      features: (id) => layers.current.find((layer) => layer.id === id)?.data ?? null,
      setFeatures: (id, data) => setLayers((list) => updateLayer(list, id, { data })),
    });
    const sync = () => void syncExternalPlugins().catch((error: unknown) => logFailure('Plugin sync failed', error));
    sync();
    const stop = onDesktopSettingsChange(sync);
    return () => {
      stop();
      setWorkspaceLayers(null);
    };
  }, []);

  const panel = useLazyPanel<{ onClose(): void }>(async () => (await import('./PluginsPanel')).PluginsPanel, 'Plugins panel');
  return { PluginsPanel: panel.Panel, pluginsOpen: panel.Panel !== null, openPlugins: panel.show, closePlugins: panel.close };
}
