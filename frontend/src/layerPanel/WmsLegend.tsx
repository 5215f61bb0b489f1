import { useEffect, useState } from 'preact/hooks';
import { isNativeShell } from '../native/bridge';
import { fetchServiceDocument } from '../ogc/serviceFetch';

/**
 * The legend picture of a WMS layer. In the desktop app it is fetched
 * natively (no cross-origin limits) and shown from memory; in a browser the
 * picture is loaded from the service.
 */
export function WmsLegend({ url, name }: { url: string; name: string }) {
  const [source, setSource] = useState<string | null>(isNativeShell() ? null : url);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (!isNativeShell()) return;
    const controller = new AbortController();
    let made: string | null = null;
    fetchServiceDocument(url, { signal: controller.signal }).then(
      ({ bytes }) => {
        made = URL.createObjectURL(new Blob([bytes as BlobPart]));
        setSource(made);
      },
      () => !controller.signal.aborted && setFailed(true),
    );
    return () => {
      controller.abort();
      if (made) URL.revokeObjectURL(made);
    };
  }, [url]);
  if (failed) return <p class="layer-legend-missing">The legend could not be loaded.</p>;
  if (!source) return null;
  return <img class="layer-legend" src={source} alt={`Legend of ${name}`} onError={() => setFailed(true)} />;
}
