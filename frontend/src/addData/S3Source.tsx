import '../cloud/cloud.css';
import { useEffect, useState } from 'preact/hooks';
import { NO_FEATURES, type SourceFormProps } from '../layers/model';
import { geotiffDisplay } from '../localData/geotiffImage';
import { errorMessage } from '../log';
import { loadConnections, onConnectionsChange, type S3Connection } from '../cloud/s3Connections';
import { listingNote, listS3, s3Failure, s3Get, signedS3Url, type S3Listing } from '../cloud/s3Credentials';
import { FormProblem } from '../ui/FormProblem';
import { parseGeoJson } from '../localData/geojsonFile';
import '../ui/localSources.css';

const VECTOR = /\.(geo)?json$/i;
const RASTER = /\.tiff?$/i;
const MAX_OBJECT_BYTES = 134_217_728;

function baseName(key: string): string {
  return key.slice(key.lastIndexOf('/') + 1);
}

async function objectBytes(connection: S3Connection, bucket: string, key: string): Promise<Uint8Array> {
  const url = await signedS3Url(connection, { bucket, key });
  const answer = await s3Get(url, 180, MAX_OBJECT_BYTES);
  if (answer.status < 200 || answer.status > 299) throw s3Failure(connection, bucket, answer);
  return answer.body;
}

/** The "Cloud storage (S3)" tab of Add data: a connection, a bucket, its folders and files. */
export function S3Source({ onAdd }: SourceFormProps) {
  const [connections, setConnections] = useState<S3Connection[]>(loadConnections);
  const [connectionId, setConnectionId] = useState(connections[0]?.id ?? '');
  // A removed connection gives way to the first one left.
  const connection = connections.find((c) => c.id === connectionId) ?? connections[0] ?? null;
  const [bucket, setBucket] = useState(connection?.buckets.find((b) => !b.includes('*')) ?? '');
  const [prefix, setPrefix] = useState('');
  const [listing, setListing] = useState<S3Listing | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => onConnectionsChange(setConnections), []);

  const browse = async (at: string) => {
    if (!connection || !bucket.trim()) return;
    setProblem(null);
    setBusy(true);
    try {
      setListing(await listS3(connection, bucket.trim(), at));
      setPrefix(at);
    } catch (error) {
      setProblem(errorMessage(error));
    } finally {
      setBusy(false);
    }
  };

  const addObject = async (key: string) => {
    if (!connection) return;
    setProblem(null);
    setBusy(true);
    try {
      const bytes = await objectBytes(connection, bucket.trim(), key);
      const name = baseName(key).replace(/\.(geo)?json$|\.tiff?$/i, '') || baseName(key);
      if (RASTER.test(key)) {
        const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
        onAdd(name, NO_FEATURES, { display: await geotiffDisplay(buffer) });
      } else {
        onAdd(name, parseGeoJson(new TextDecoder().decode(bytes)));
      }
    } catch (error) {
      setProblem(errorMessage(error) || 'Could not add layer.');
    } finally {
      setBusy(false);
    }
  };

  if (!connections.length) {
    return <p class="source-body">Add an S3 connection under Settings → Cloud storage first.</p>;
  }
  const parent = prefix.slice(0, prefix.slice(0, -1).lastIndexOf('/') + 1);

  return (
    <form
      class="source-body"
      aria-label="Cloud storage (S3)"
      onSubmit={(e) => {
        e.preventDefault();
        void browse('');
      }}
    >
      <label class="text-field">
        <span>Connection</span>
        <select
          value={connectionId}
          onChange={(e) => {
            const id = e.currentTarget.value;
            setConnectionId(id);
            setBucket(connections.find((c) => c.id === id)?.buckets.find((b) => !b.includes('*')) ?? '');
            setListing(null);
          }}
        >
          {connections.map((c) => (
            <option key={c.id} value={c.id}>
              {c.name}
            </option>
          ))}
        </select>
      </label>
      <label class="text-field">
        <span>Bucket</span>
        <input type="text" list="s3-bucket-names" value={bucket} onInput={(e) => setBucket(e.currentTarget.value)} />
        <datalist id="s3-bucket-names">
          {connection?.buckets.filter((b) => !b.includes('*')).map((b) => <option key={b} value={b} />)}
        </datalist>
      </label>
      <div class="form-actions">
        <button type="submit" class="button button-primary" disabled={busy || !bucket.trim()}>
          Browse
        </button>
      </div>
      {listing && (
        <div class="s3-listing" aria-label="Bucket contents">
          <p class="source-facts">{`s3://${bucket.trim()}/${prefix}`}</p>
          <ul>
            {prefix && (
              <li>
                <button type="button" class="link-button" disabled={busy} onClick={() => void browse(parent)}>
                  ..
                </button>
              </li>
            )}
            {listing.prefixes.map((p) => (
              <li key={p}>
                <button type="button" class="link-button s3-folder" disabled={busy} onClick={() => void browse(p)}>
                  {baseName(p.slice(0, -1))}/
                </button>
              </li>
            ))}
            {listing.objects.map((o) => (
              <li key={o.key}>
                <span class="s3-object">{baseName(o.key)}</span>{' '}
                {(VECTOR.test(o.key) || RASTER.test(o.key)) && (
                  <button type="button" class="button" disabled={busy} aria-label={`Add ${baseName(o.key)}`} onClick={() => void addObject(o.key)}>
                    Add
                  </button>
                )}
              </li>
            ))}
          </ul>
          {!listing.prefixes.length && !listing.objects.length && <p class="source-facts">Nothing here.</p>}
          {listing.truncated && (
            <p class="source-facts" role="note">
              {listingNote(listing)}
            </p>
          )}
        </div>
      )}
      <FormProblem text={problem} />
    </form>
  );
}
