import type { FeatureCollection } from 'geojson';
import { useState } from 'preact/hooks';
import type { UserLayer } from '../layers/model';
import { errorMessage } from '../log';
import { baseName, chooseSavePath, pickOneFile, stemOf } from './filePaths';
import {
  fetchConversionFile,
  runRasterToCog,
  runVectorToFlatGeobuf,
  runVectorToGeoPackage,
  runVectorToGeoParquet,
  runVectorToShapefile,
  type Job,
} from '../processingServer/client';
import { FormMessages, JobProgress, useServerJob } from './useServerJob';

interface Target {
  label: string;
  extension: string;
  raster?: boolean;
  start: (request: unknown) => Promise<Job>;
}

const TARGETS: Record<string, Target> = {
  gpkg: { label: 'GeoPackage', extension: 'gpkg', start: (r) => runVectorToGeoPackage(r) },
  fgb: { label: 'FlatGeobuf', extension: 'fgb', start: (r) => runVectorToFlatGeobuf(r) },
  shp: { label: 'Shapefile', extension: 'shp', start: (r) => runVectorToShapefile(r) },
  parquet: { label: 'GeoParquet', extension: 'parquet', start: (r) => runVectorToGeoParquet(r) },
  cog: { label: 'Cloud Optimized GeoTIFF', extension: 'tif', raster: true, start: (r) => runRasterToCog(r) },
};

const FILE_INPUT = 'file';
export const VECTOR_FILES = ['geojson', 'json', 'gpkg', 'shp', 'fgb', 'csv', 'kml', 'gml', 'gpx'];
export const RASTER_FILES = ['tif', 'tiff', 'img', 'jp2', 'png', 'jpg', 'jpeg', 'asc'];

interface ConversionResult {
  outputs?: string[];
  preview?: string;
  feature_count?: number;
  format?: string;
  saved_to?: string | null;
  /** What the user should know of how the result was written (GeoJSON is always longitude and latitude). */
  note?: string;
}


export interface ConversionFormProps {
  layers: UserLayer[];
  onAddLayer: (name: string, data: FeatureCollection) => void;
}

/** Converts a map layer or a picked file to another format, as a job with progress and Cancel. */
export function ConversionForm({ layers, onAddLayer }: ConversionFormProps) {
  const [inputId, setInputId] = useState(layers[0]?.id ?? FILE_INPUT);
  const [inputPath, setInputPath] = useState('');
  const [targetId, setTargetId] = useState('gpkg');
  const [outputPath, setOutputPath] = useState('');
  const [notice, setNotice] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const { job, running, follow, cancel: cancelJob } = useServerJob();

  const target = TARGETS[targetId];
  const layer = layers.find((l) => l.id === inputId) ?? (inputId === FILE_INPUT ? undefined : layers[0]);
  const fromFile = !layer;
  const isCsv = fromFile && inputPath.toLowerCase().endsWith('.csv');

  const chooseInput = async () => {
    setProblem(null);
    try {
      const path = target.raster
        ? await pickOneFile('Rasters', RASTER_FILES)
        : await pickOneFile('Vector data and CSV tables', VECTOR_FILES);
      if (path) setInputPath(path);
    } catch (error) {
      setProblem(errorMessage(error) || 'Could not choose the file.');
    }
  };

  const chooseOutput = async () => {
    setProblem(null);
    try {
      const chosen = await chooseSavePath(layer ? layer.name : stemOf(inputPath) || 'converted', target.label, target.extension);
      if (chosen) setOutputPath(chosen);
    } catch (error) {
      setProblem(errorMessage(error) || 'Could not choose where to save.');
    }
  };

  const finish = async (ended: Job, name: string) => {
    if (ended.status === 'cancelled') return setNotice('Conversion cancelled.');
    if (ended.status !== 'succeeded') return setProblem(ended.error || 'The conversion failed.');
    const result = (ended.result ?? {}) as ConversionResult;
    const saved = (result.saved_to ? ` Saved to ${result.saved_to}.` : '') + (result.note ? ` ${result.note}` : '');
    if (target.raster || !result.preview) return setNotice(`Converted to ${result.format ?? target.label}.${saved}`);
    const preview = JSON.parse(new TextDecoder().decode(await fetchConversionFile(ended.id, result.preview))) as FeatureCollection;
    onAddLayer(`${name} (${result.format ?? target.label})`, preview);
    const count = result.feature_count ?? preview.features.length;
    setNotice(`Converted ${count} ${count === 1 ? 'feature' : 'features'} to ${result.format ?? target.label}.${saved}`);
  };

  const convert = async (event: Event) => {
    event.preventDefault();
    setProblem(null);
    setNotice(null);
    if (target.raster && !fromFile) return setProblem('Choose a raster file to convert.');
    if (fromFile && !inputPath) return setProblem('Choose the file to convert.');
    if (target.raster && !outputPath) return setProblem('Choose where to save the Cloud Optimized GeoTIFF.');
    const name = layer ? layer.name : stemOf(inputPath);
    const request: Record<string, unknown> = layer ? { geojson: layer.data, name: layer.name } : { input_path: inputPath };
    if (outputPath) request.output_path = outputPath;
    try {
      const ended = await follow(() => target.start(request));
      if (ended) await finish(ended, name);
    } catch (error) {
      setProblem(errorMessage(error) || 'Could not start conversion');
    }
  };

  const cancel = async () => {
    try {
      await cancelJob();
    } catch (error) {
      setProblem(errorMessage(error) || 'Could not cancel conversion');
    }
  };

  const changeTarget = (id: string) => {
    setTargetId(id);
    setOutputPath('');
    if (TARGETS[id].raster) setInputId(FILE_INPUT);
  };

  return (
    <form class="processing-form conversion-form" data-testid="conversion-form" onSubmit={(e) => void convert(e)}>
      <h3>Convert</h3>
      <label class="text-field">
        <span>Convert to</span>
        <select value={targetId} onChange={(e) => changeTarget(e.currentTarget.value)}>
          {Object.entries(TARGETS).map(([id, t]) => (
            <option key={id} value={id}>
              {t.label}
            </option>
          ))}
        </select>
      </label>
      <label class="text-field">
        <span>From</span>
        <select value={layer ? layer.id : FILE_INPUT} onChange={(e) => setInputId(e.currentTarget.value)}>
          {!target.raster &&
            layers.map((l) => (
              <option key={l.id} value={l.id}>
                {l.name}
              </option>
            ))}
          <option value={FILE_INPUT}>A file on this computer</option>
        </select>
      </label>
      {fromFile && (
        <div class="server-actions">
          <button type="button" class="button" onClick={() => void chooseInput()}>
            Choose file…
          </button>
          <span class="server-note" data-testid="conversion-input">
            {inputPath ? baseName(inputPath) : 'No file chosen'}
          </span>
        </div>
      )}
      {isCsv && <p class="server-note">The rows become points at their longitude and latitude columns.</p>}
      <div class="server-actions">
        <button type="button" class="button" onClick={() => void chooseOutput()}>
          Save as…
        </button>
        <span class="server-note" data-testid="conversion-output">
          {outputPath ? baseName(outputPath) : target.raster ? 'Not chosen yet' : 'Added to the map only'}
        </span>
      </div>
      <div class="server-actions">
        <button type="submit" class="button button-primary" disabled={running}>
          Convert
        </button>
      </div>
      <JobProgress job={job} verb="Converting" onCancel={() => void cancel()} />
      <FormMessages notice={notice} problem={problem} noticeId="conversion-notice" />
    </form>
  );
}
