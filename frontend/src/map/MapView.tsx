import { useEffect, useRef, useState } from 'preact/hooks';
import type { UserLayer } from '../layers/model';
import { logFailure } from '../log';
import { notify } from '../notifications/store';
import { setWorkspaceMap } from './workspace';
import type { MapViewState } from '../layers/mapView';
import type { WorkspaceMap } from './workspaceMap';

type MapState = 'loading' | 'ready' | 'failed';

/**
 * `restoreView`: a loaded project's view, shown once its layers are on the
 * map (adding them fits the map to their extent); each new object is shown once.
 */
export function MapView({ layers, restoreView = null }: { layers: UserLayer[]; restoreView?: MapViewState | null }) {
  const container = useRef<HTMLDivElement>(null);
  const restored = useRef<MapViewState | null>(null);
  const [map, setMap] = useState<WorkspaceMap | null>(null);
  const [state, setState] = useState<MapState>('loading');

  useEffect(() => {
    let created: WorkspaceMap | null = null;
    let unmounted = false;
    // The map library and the world data are large, so they load after the first render.
    import('./workspaceMap')
      .then(({ createWorkspaceMap }) => createWorkspaceMap(container.current as HTMLDivElement))
      .then((workspace) => {
        created = workspace;
        if (unmounted) return workspace.remove();
        setMap(workspace);
        setWorkspaceMap(workspace);
        setState('ready');
      })
      .catch((error: unknown) => {
        logFailure('Loading the map failed', error);
        notify('error', 'The map could not be loaded.');
        setState('failed');
      });
    return () => {
      unmounted = true;
      setWorkspaceMap(null);
      created?.remove();
    };
  }, []);

  useEffect(() => {
    if (!map) return;
    map.showLayers(layers);
    if (restoreView && restored.current !== restoreView) {
      restored.current = restoreView;
      map.setView(restoreView);
    }
  }, [map, layers, restoreView]);

  return <div ref={container} class="map" data-map-state={state} aria-label="Map" role="region" />;
}
