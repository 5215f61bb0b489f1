import type { FeatureCollection } from 'geojson';
import { useState } from 'preact/hooks';
import { errorMessage } from '../log';
import {
  cancelObiaNativeJob,
  fetchObiaNativeFile,
  fetchObiaNativeJob,
  startObiaNativeSegment,
  type Job,
  type ServiceStatus,
} from '../processingServer/client';
import { RASTER_FILES } from './ConversionForm';
import { baseName, pickOneFile, stemOf } from './filePaths';
import { ParameterField } from './ParameterField';
import { FormMessages, JobProgress, useServerJob } from './useServerJob';

const METHODS: Record<string, { label: string; parameters: [string, string, number][] }> = {
  slic: {
    label: 'SLIC',
    parameters: [
      ['n_segments', 'Number of segments (about)', 250],
      ['compactness', 'Compactness', 10],
      ['sigma', 'Smoothing', 1],
    ],
  },
  felzenszwalb: {
    label: 'Felzenszwalb',
    parameters: [
      ['scale', 'Scale', 100],
      ['sigma', 'Smoothing', 0.8],
      ['min_size', 'Smallest segment (pixels)', 20],
    ],
  },
};

const SEGMENT_JOBS = { fetchJob: (id: string) => fetchObiaNativeJob(id), cancelJob: (id: string) => cancelObiaNativeJob(id) };

export interface SegmentationFormProps {
  status: ServiceStatus;
  onAddLayer: (name: string, data: FeatureCollection) => void;
}

/** Cuts a picked image into segments (SLIC or Felzenszwalb) as a job; the segments are added to the map. */
export function SegmentationForm({ status, onAddLayer }: SegmentationFormProps) {
  const [method, setMethod] = useState('slic');
  const [inputPath, setInputPath] = useState('');
  const [values, setValues] = useState<Record<string, string>>({});
  const [notice, setNotice] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const { job, running, follow, cancel } = useServerJob(SEGMENT_JOBS);
  const limit = status.max_pixels?.[method as 'slic' | 'felzenszwalb'];

  const choose = async () => {
    setProblem(null);
    try {
      const path = await pickOneFile('Images', RASTER_FILES);
      if (path) setInputPath(path);
    } catch (error) {
      setProblem(errorMessage(error) || 'Could not choose the file.');
    }
  };

  const finish = async (ended: Job) => {
    if (ended.status === 'cancelled') return setNotice('Segmentation cancelled.');
    if (ended.status !== 'succeeded') return setProblem(ended.error || 'The segmentation failed.');
    const bytes = await fetchObiaNativeFile(ended.id, 'segments.geojson');
    const segments = JSON.parse(new TextDecoder().decode(bytes)) as FeatureCollection;
    onAddLayer(`Segments of ${stemOf(inputPath)}`, segments);
    const result = ended.result as { segments?: number; coordinates?: string } | null;
    const count = result?.segments ?? segments.features.length;
    const found = `Found ${count} ${count === 1 ? 'segment' : 'segments'}.`;
    setNotice(
      result?.coordinates === 'pixel'
        ? `${found} The image has no coordinate system: the segments are in pixel coordinates (column, row), not longitude and latitude.`
        : found,
    );
  };

  const run = async (event: Event) => {
    event.preventDefault();
    setProblem(null);
    setNotice(null);
    if (!inputPath) return setProblem('Choose the image to segment.');
    const params: Record<string, number> = {};
    for (const [name, , fallback] of METHODS[method].parameters) {
      const text = values[`${method}:${name}`];
      params[name] = text === undefined || text.trim() === '' ? fallback : Number(text);
    }
    try {
      const ended = await follow(() => startObiaNativeSegment({ input_path: inputPath, method, params }));
      if (ended) await finish(ended);
    } catch (error) {
      setProblem(errorMessage(error) || 'Could not start the OBIA job');
    }
  };

  return (
    <form class="processing-form segmentation-form" data-testid="segmentation-form" onSubmit={(e) => void run(e)}>
      <h3>Image segmentation</h3>
      <label class="text-field">
        <span>Method</span>
        <select value={method} onChange={(e) => setMethod(e.currentTarget.value)}>
          {Object.entries(METHODS).map(([id, m]) => (
            <option key={id} value={id}>
              {m.label}
            </option>
          ))}
        </select>
      </label>
      {limit ? <p class="server-note">Images of up to {limit.toLocaleString('en')} pixels.</p> : null}
      <div class="server-actions">
        <button type="button" class="button" onClick={() => void choose()}>
          Choose image…
        </button>
        <span class="server-note" data-testid="segmentation-input">
          {inputPath ? baseName(inputPath) : 'No image chosen'}
        </span>
      </div>
      {METHODS[method].parameters.map(([name, label, fallback]) => {
        const key = `${method}:${name}`;
        return (
          <ParameterField
            key={key}
            label={label}
            value={values[key] ?? String(fallback)}
            onChange={(text) => setValues((all) => ({ ...all, [key]: text }))}
            type="number"
          />
        );
      })}
      <div class="server-actions">
        <button type="submit" class="button button-primary" disabled={running}>
          Segment
        </button>
      </div>
      <JobProgress job={job} verb="Segmenting" onCancel={() => void cancel().catch((error: unknown) => setProblem(errorMessage(error)))} />
      <FormMessages notice={notice} problem={problem} noticeId="segmentation-notice" />
    </form>
  );
}
