import type { FeatureCollection } from 'geojson';
import { useState } from 'preact/hooks';
import type { LayerExtras } from '../layers/model';
import { geotiffDisplay } from '../localData/geotiffImage';
import { errorMessage } from '../log';
import { fetchConversionFile, runRasterTool, type Algorithm, type Job } from '../processingServer/client';
import { RASTER_FILES } from './ConversionForm';
import { baseName, chooseSavePath, pickOneFile, stemOf } from './filePaths';
import { ParameterField } from './ParameterField';
import { ToolChoice } from './ToolChoice';
import { FormMessages, JobProgress, useServerJob } from './useServerJob';

interface RasterResult {
  output?: string;
  saved_to?: string | null;
  width?: number;
  height?: number;
}

const EMPTY: FeatureCollection = { type: 'FeatureCollection', features: [] };

export interface RasterToolFormProps {
  tools: Algorithm[];
  onAddLayer: (name: string, data: FeatureCollection, extras?: LayerExtras) => void;
}

/** Runs a raster tool on a picked raster as a job; the result is drawn on the map and, if chosen, saved. */
export function RasterToolForm({ tools, onAddLayer }: RasterToolFormProps) {
  const [toolId, setToolId] = useState(tools[0]?.id ?? '');
  const [inputPath, setInputPath] = useState('');
  const [outputPath, setOutputPath] = useState('');
  const [values, setValues] = useState<Record<string, string>>({});
  const [notice, setNotice] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const { job, running, follow, cancel } = useServerJob();
  const tool = tools.find((t) => t.id === toolId) ?? tools[0];

  const valueOf = (name: string, fallback: unknown) => values[`${tool?.id}:${name}`] ?? String(fallback ?? '');

  const choose = async (what: () => Promise<string | null>, set: (path: string) => void) => {
    setProblem(null);
    try {
      const path = await what();
      if (path) set(path);
    } catch (error) {
      setProblem(errorMessage(error) || 'Could not choose the file.');
    }
  };

  const finish = async (ended: Job) => {
    if (ended.status === 'cancelled') return setNotice('The raster tool was cancelled.');
    if (ended.status !== 'succeeded') return setProblem(ended.error || 'The raster tool failed.');
    const result = (ended.result ?? {}) as RasterResult;
    const saved = result.saved_to ? ` Saved to ${result.saved_to}.` : '';
    const name = `${tool?.name ?? tool?.tool} of ${stemOf(inputPath)}`;
    try {
      const display = await geotiffDisplay(await fetchConversionFile(ended.id, result.output ?? ''));
      // A result saved to a file is drawn again from it when the project opens; one on the map only is not.
      onAddLayer(name, EMPTY, { display, ...(result.saved_to ? { sourcePath: result.saved_to } : {}) });
      setNotice(`Added ${name} (${result.width} × ${result.height} pixels).${saved}`);
    } catch (error) {
      // A result in a system the map cannot place is still saved.
      setNotice(`${tool?.name} finished: ${errorMessage(error)}${saved}`);
    }
  };

  const run = async (event: Event) => {
    event.preventDefault();
    setProblem(null);
    setNotice(null);
    if (!tool) return;
    if (!inputPath) return setProblem('Choose the raster to run the tool on.');
    const params: Record<string, unknown> = {};
    for (const parameter of tool.parameters ?? []) {
      const text = valueOf(parameter.name, parameter.default);
      params[parameter.name] = parameter.type === 'number' ? (text.trim() === '' ? undefined : Number(text)) : text;
    }
    try {
      const ended = await follow(() =>
        runRasterTool({ tool: tool.tool, input_path: inputPath, params, ...(outputPath ? { output_path: outputPath } : {}) }),
      );
      if (ended) await finish(ended);
    } catch (error) {
      setProblem(errorMessage(error) || 'Could not start conversion');
    }
  };

  return (
    <form class="processing-form raster-form" data-testid="raster-form" onSubmit={(e) => void run(e)}>
      <h3>Raster tools</h3>
      <ToolChoice label="Raster tool" tools={tools} value={tool?.id ?? ''} onChange={setToolId} />
      <div class="server-actions">
        <button type="button" class="button" onClick={() => void choose(() => pickOneFile('Rasters', RASTER_FILES), setInputPath)}>
          Choose raster…
        </button>
        <span class="server-note" data-testid="raster-input">
          {inputPath ? baseName(inputPath) : 'No raster chosen'}
        </span>
      </div>
      {(tool?.parameters ?? []).map((parameter) => {
        const key = `${tool!.id}:${parameter.name}`;
        const value = valueOf(parameter.name, parameter.default);
        const set = (text: string) => setValues((all) => ({ ...all, [key]: text }));
        return (
          <ParameterField
            key={key}
            label={parameter.label ?? parameter.name}
            value={value}
            onChange={set}
            choices={parameter.choices}
            type={parameter.type}
            min={parameter.min}
            max={parameter.max}
          />
        );
      })}
      <div class="server-actions">
        <button
          type="button"
          class="button"
          onClick={() =>
            void choose(() => chooseSavePath(`${stemOf(inputPath) || 'raster'}_${tool?.tool ?? 'result'}`, 'GeoTIFF', 'tif'), setOutputPath)
          }
        >
          Save as…
        </button>
        <span class="server-note">{outputPath ? baseName(outputPath) : 'Added to the map only'}</span>
      </div>
      <div class="server-actions">
        <button type="submit" class="button button-primary" disabled={running}>
          Run raster tool
        </button>
      </div>
      <JobProgress job={job} verb="Running" onCancel={() => void cancel().catch((error: unknown) => setProblem(errorMessage(error)))} />
      <FormMessages notice={notice} problem={problem} noticeId="raster-notice" />
    </form>
  );
}
