// A page that runs the page's vector readers in a real browser engine for the
// GDAL table: files handed over as a browser hands them (fetched from the
// test's loopback server), or read by path through a shell whose every
// command the test's headless program answers (window.quillmorNative).
import type { Feature } from 'geojson';
import type { QuillmorInternals } from '../native/bridge';
import { loadVectorFromFiles, loadVectorLayersFromPath } from '../localData/vectorFile';

/** A command's answer as the test hands it over: a value, or an address to fetch a large one from. */
type NativeAnswer = { value?: unknown; error?: string; url?: string; kind?: 'bytes' | 'json' };

declare global {
  interface Window {
    quillmorNative(command: string, args: unknown): Promise<NativeAnswer>;
    readerPage: typeof readerPage;
  }
}

/** A layer as the test compares it: all its features, or only those at `sample` with the count. */
interface ReadLayer {
  table?: string;
  error?: string;
  count?: number;
  features?: Feature[];
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

function installShell() {
  const internals: QuillmorInternals = {
    async invoke(command, args) {
      const answer = await window.quillmorNative(command, args ?? {});
      if (answer.error !== undefined) throw answer.error;
      if (!answer.url) return answer.value;
      const response = await fetch(answer.url);
      return answer.kind === 'bytes' ? response.arrayBuffer() : response.json();
    },
    transformCallback: () => 0,
    unregisterCallback: () => {},
    convertFileSrc: (path) => `asset://localhost/${encodeURIComponent(path)}`,
    metadata: { currentWindow: { label: 'main' }, currentWebview: { label: 'main' } },
  };
  window.__QUILLMOR_INTERNALS__ = internals;
}

function shown(layers: { table?: string; data?: { features: Feature[] }; error?: unknown }[], sample?: number[]): ReadLayer[] {
  return layers.map((layer) => {
    const features = layer.data?.features;
    return {
      ...(layer.table !== undefined ? { table: layer.table } : {}),
      ...(features ? {} : { error: messageOf(layer.error) }),
      ...(features ? { count: features.length, features: sample ? sample.map((i) => features[i]) : features } : {}),
    };
  });
}

const readerPage = {
  /** Files handed over by a browser: fetched from `files` (address and name); the layers of the file named `main`. */
  async readFiles(files: { url: string; name: string }[], main: string, sample?: number[]): Promise<ReadLayer[]> {
    delete window.__QUILLMOR_INTERNALS__;
    const handed = await Promise.all(
      files.map(async ({ url, name }) => new File([await (await fetch(url)).blob()], name)),
    );
    const loaded = (await loadVectorFromFiles(handed)).filter((layer) => layer.fileName === main);
    return shown(loaded, sample);
  },
  /** A path read in the shell, as after the user picked it. */
  async readPath(path: string, sample?: number[]): Promise<ReadLayer[]> {
    installShell();
    try {
      return shown(await loadVectorLayersFromPath(path), sample);
    } catch (error) {
      return [{ error: messageOf(error) }];
    } finally {
      delete window.__QUILLMOR_INTERNALS__;
    }
  },
};

window.readerPage = readerPage;
