// The host object each plugin receives when it is activated. Every member is
// bound to the one plugin: a call can only ever act as that plugin (the file
// reads of the deployment policy carry its own id), and a member that throws
// rejects that plugin's call only.
//
// The network members go through native commands: `nativeFetch` whenever the
// page runs in the shell, the download and folder members only on the
// desktop, where file dialogs and picked folders exist. The local-file
// members (policy-granted files, vector files by path or from the open
// dialog) exist only in the shell.
import type { FeatureCollection } from 'geojson';
import { parseGeoJson } from '../localData/geojsonFile';
import { invoke, isNativeShell } from '../native/bridge';
import {
  downloadRemoteFile,
  nativeFetch,
  pickDownloadFolder,
  writeFileToFolder,
} from '../native/pluginNetwork';
import { askLargeDataset } from '../native/localFiles';
import { isNativeDesktop } from '../native/runMode';
import { notify, type NotificationLevel } from '../notifications/store';
import type { MapViewState } from '../layers/mapView';
import type { LocalVectorFile, PickedVectorFile } from './localVectorFiles';
import { fetchArrayBuffer, fetchVectorUrl } from './resources';
import { setWorkspaceMapView, workspaceLayers, workspaceMapView } from '../map/workspace';

export interface PluginHost {
  readonly pluginId: string;
  readonly map: {
    getView(): MapViewState | null;
    setView(view: Partial<MapViewState>): void;
  };
  readonly layers: {
    add(name: string, data: FeatureCollection): string;
    /** Fetches a GeoJSON file by URL and adds it; null when it could not be reached. */
    addFromUrl(url: string, name?: string): Promise<string | null>;
    list(): { id: string; name: string }[];
    remove(id: string): void;
    /** A layer's features as the workspace holds them; null for no such layer. */
    features(id: string): FeatureCollection | null;
    /**
     * Replaces a layer's features. Features kept as the same objects count as
     * unchanged; the layer's save (to its source file or table) writes the rest.
     */
    setFeatures(id: string, data: FeatureCollection): void;
  };
  readonly notifications: {
    notify(level: NotificationLevel, message: string): void;
  };
  fetchVectorUrl(url: string): Promise<File | null>;
  fetchArrayBuffer(url: string): Promise<ArrayBuffer>;
  /** In the desktop shell only: a file the machine deployment policy grants this plugin. */
  readAllowedFile?(path: string): Promise<string>;
  /** In the shell only: a local vector file by absolute path, with its shapefile companions; null when unreadable. */
  readLocalVectorFile?(path: string): Promise<LocalVectorFile | null>;
  /** In the shell only: vector files the user picks in the open dialog. */
  pickVectorFilesWithSidecars?(): Promise<PickedVectorFile[]>;
  /** In the shell only: a fetch without cross-origin limits. */
  nativeFetch?: typeof nativeFetch;
  /** On the desktop only: downloads with progress and cancellation, and picked-folder writes. */
  downloadRemoteFile?: typeof downloadRemoteFile;
  pickDownloadFolder?: typeof pickDownloadFolder;
  writeFileToFolder?: typeof writeFileToFolder;
}

// The file members load their module on a plugin's first call.
const localVectorFiles = () => import('./localVectorFiles');

function localFileMembers(pluginId: string): Partial<PluginHost> {
  if (!isNativeShell()) return {};
  return {
    readAllowedFile: (path: string) => invoke<string>('read_allowed_file', { pluginId, path: String(path) }),
    readLocalVectorFile: async (path: string) => (await localVectorFiles()).readLocalVectorFile(String(path)),
    pickVectorFilesWithSidecars: async () => (await localVectorFiles()).pickVectorFilesWithSidecars(askLargeDataset),
  };
}

function networkMembers(): Partial<PluginHost> {
  if (!isNativeShell()) return {};
  if (!isNativeDesktop()) return { nativeFetch };
  return { nativeFetch, downloadRemoteFile, pickDownloadFolder, writeFileToFolder };
}

/** Members another module adds to every host (credentials and sign-ins). */
type HostExtension = (pluginId: string) => Record<string, unknown>;
const extensions: HostExtension[] = [];

export function extendPluginHost(extension: HostExtension): void {
  extensions.push(extension);
}

export function createPluginHost(pluginId: string, pluginName: string): PluginHost {
  const owned = new Set<string>();
  const host: PluginHost = {
    pluginId,
    map: {
      getView: () => workspaceMapView(),
      setView: (view) => setWorkspaceMapView(view),
    },
    layers: {
      add: (name, data) => {
        const id = workspaceLayers().add(String(name), data);
        owned.add(id);
        return id;
      },
      addFromUrl: async (url, name) => {
        const file = await fetchVectorUrl(url);
        if (!file) return null;
        return host.layers.add(name ?? file.name.replace(/\.(geo)?json$/i, ''), parseGeoJson(await file.text()));
      },
      list: () => workspaceLayers().list(),
      // A plugin removes only the layers it added.
      remove: (id) => {
        if (!owned.has(id)) throw new Error(`Layer ${id} was not added by plugin '${pluginId}'.`);
        owned.delete(id);
        workspaceLayers().remove(id);
      },
      features: (id) => workspaceLayers().features(id),
      setFeatures: (id, data) => {
        if (workspaceLayers().features(id) === null) throw new Error(`There is no layer ${id}.`);
        if (data?.type !== 'FeatureCollection' || !Array.isArray(data.features))
          throw new Error('The features must be a GeoJSON FeatureCollection.');
        workspaceLayers().setFeatures(id, data);
      },
    },
    notifications: {
      notify: (level, message) => notify(level, `${pluginName}: ${String(message)}`),
    },
    fetchVectorUrl,
    fetchArrayBuffer,
    ...localFileMembers(pluginId),
    ...networkMembers(),
  };
  for (const extension of extensions) Object.assign(host, extension(pluginId));
  return Object.freeze(host);
}
