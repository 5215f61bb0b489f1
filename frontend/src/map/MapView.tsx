import { useEffect, useRef, useState } from 'preact/hooks';
import type { UserLayer } from '../layers/model';
import { logFailure } from '../log';
import { notify } from '../notifications/store';
import { setWorkspaceMap } from '../plugins/workspace';
import type { WorkspaceMap } from './workspaceMap';

type MapState = 'loading' | 'ready' | 'failed';

export function MapView({ layers }: { layers: UserLayer[] }) {
  const container = useRef<HTMLDivElement>(null);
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

  useEffect(() => map?.showLayers(layers), [map, layers]);

  return <div ref={container} class="map" data-map-state={state} aria-label="Map" role="region" />;
}
