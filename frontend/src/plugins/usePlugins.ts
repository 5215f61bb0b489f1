// The workspace's side of external plugins: it lends plugins its layer list,
// runs the plugin sync when it mounts and whenever the desktop settings
// change, and opens the Plugins panel on demand (loaded on first use).
import type { ComponentType } from 'preact';
import type { MutableRef, StateUpdater, Dispatch } from 'preact/hooks';
import { useEffect, useState } from 'preact/hooks';
import { createLayer, removeLayer, type UserLayer } from '../layers/model';
import { logFailure } from '../log';
import { notify } from '../notifications/store';
import { onDesktopSettingsChange } from './desktopSettings';
import { syncExternalPlugins } from './externalPlugins';
import { setWorkspaceLayers } from './workspace';

export function usePlugins(setLayers: Dispatch<StateUpdater<UserLayer[]>>, layers: MutableRef<UserLayer[]>) {
  const [PluginsPanel, setPanel] = useState<ComponentType<{ onClose(): void }> | null>(null);
  const [pluginsOpen, setOpen] = useState(false);

  useEffect(() => {
    setWorkspaceLayers({
      add: (name, data) => {
        const layer = createLayer(name, data);
        setLayers((list) => [layer, ...list]);
        return layer.id;
      },
      list: () => layers.current.map(({ id, name }) => ({ id, name })),
      remove: (id) => setLayers((list) => removeLayer(list, id)),
    });
    const sync = () => void syncExternalPlugins().catch((error: unknown) => logFailure('Plugin sync failed', error));
    sync();
    const stop = onDesktopSettingsChange(sync);
    return () => {
      stop();
      setWorkspaceLayers(null);
    };
  }, []);

  const openPlugins = () => {
    setOpen(true);
    if (PluginsPanel) return;
    import('./PluginsPanel').then(
      (module) => setPanel(() => module.PluginsPanel),
      (error: unknown) => {
        setOpen(false);
        logFailure('Loading the Plugins panel failed', error);
        notify('error', 'The Plugins panel could not be loaded.');
      },
    );
  };

  return { PluginsPanel, pluginsOpen, openPlugins, closePlugins: () => setOpen(false) };
}
