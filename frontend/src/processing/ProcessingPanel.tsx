import type { FeatureCollection } from 'geojson';
import { useEffect, useMemo, useState } from 'preact/hooks';
import type { LayerExtras, UserLayer } from '../layers/model';
import { usePanelDismiss } from '../ui/dismiss';
import { errorMessage } from '../log';
import { isDesktopShell } from '../native/bridge';
import { processingServerToken } from '../processingServer/lifecycle';
import { startServer, stopServer } from '../servers/serverActions';
import { serverStatuses, subscribeServerStatuses } from '../servers/serverStatus';
import {
  checkSidecarHealth,
  fetchConversionStatus,
  fetchMlStatus,
  fetchObiaNativeStatus,
  fetchPointCloudStatus,
  fetchPostgisStatus,
  fetchRasterStatus,
  fetchSqlStatus,
  fetchVectorStatus,
  fetchWhiteboxStatus,
  fetchSidecarAlgorithms,
  runVectorTool,
  type Algorithm,
  type AlgorithmParameter,
  type ServiceStatus,
} from '../processingServer/client';
import { ConversionForm } from './ConversionForm';
import { ParameterField } from './ParameterField';
import { FormMessages } from './useServerJob';
import { RasterToolForm } from './RasterToolForm';
import { SegmentationForm } from './SegmentationForm';
import { ToolChoice } from './ToolChoice';
import './processing.css';

const FAMILIES: [string, () => Promise<ServiceStatus>][] = [
  ['Vector tools', () => fetchVectorStatus()],
  ['Conversions', () => fetchConversionStatus()],
  ['Raster tools', () => fetchRasterStatus()],
  ['PostGIS tables', () => fetchPostgisStatus()],
  ['Whitebox tools', () => fetchWhiteboxStatus()],
  ['Point clouds', () => fetchPointCloudStatus()],
  ['Segmentation', () => fetchMlStatus()],
  ['Spatial SQL', () => fetchSqlStatus()],
  ['Image segmentation', () => fetchObiaNativeStatus()],
];

type Phase = 'checking' | 'stopped' | 'starting' | 'ready';

/** Layers whose features a tool can take. */
function featureLayers(layers: UserLayer[]): UserLayer[] {
  return layers.filter((layer) => !layer.display && layer.data.features.length > 0);
}

function fieldsOf(layer: UserLayer | undefined): string[] {
  const names = new Set<string>();
  for (const feature of layer?.data.features ?? []) for (const name of Object.keys(feature.properties ?? {})) names.add(name);
  return [...names].sort();
}

/** A parameter's typed text as the server takes it: numbers as numbers, an empty number as missing. */
function paramValue(parameter: AlgorithmParameter, text: string): unknown {
  if (parameter.type !== 'number') return text;
  return text.trim() === '' ? undefined : Number(text);
}

export interface ProcessingPanelProps {
  layers: UserLayer[];
  onAddLayer: (name: string, data: FeatureCollection, extras?: LayerExtras) => void;
  onClose: () => void;
}

/** The processing server's tools: its state, the families it can run, and a form per tool. */
export function ProcessingPanel({ layers, onAddLayer, onClose }: ProcessingPanelProps) {
  const panel = usePanelDismiss<HTMLElement>(onClose);
  const [phase, setPhase] = useState<Phase>('checking');
  const [families, setFamilies] = useState<[string, ServiceStatus][]>([]);
  const [tools, setTools] = useState<Algorithm[]>([]);
  const [rasterTools, setRasterTools] = useState<Algorithm[]>([]);
  const [toolId, setToolId] = useState('');
  const [inputId, setInputId] = useState('');
  const [overlayId, setOverlayId] = useState('');
  const [values, setValues] = useState<Record<string, string>>({});
  const [running, setRunning] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);

  const load = async () => {
    setPhase('checking');
    if (!isDesktopShell() || !processingServerToken() || !(await checkSidecarHealth())) {
      setPhase('stopped');
      return;
    }
    const [algorithms, statuses] = await Promise.all([
      fetchSidecarAlgorithms(),
      Promise.all(
        FAMILIES.map(([label, fetchStatus]) =>
          fetchStatus().then(
            (status): [string, ServiceStatus] => [label, status],
            (error: unknown): [string, ServiceStatus] => [label, { available: false, message: errorMessage(error) }],
          ),
        ),
      ),
    ]);
    setTools(algorithms.filter((a) => (a.family ?? 'vector') === 'vector'));
    setRasterTools(algorithms.filter((a) => a.family === 'raster'));
    setFamilies(statuses);
    const vector = algorithms.filter((a) => (a.family ?? 'vector') === 'vector');
    setToolId((current) => (vector.some((a) => a.id === current) ? current : (vector[0]?.id ?? '')));
    setPhase('ready');
  };

  // Started or stopped here or in the Servers panel: the list follows.
  useEffect(() => {
    let last = serverStatuses().processing.state;
    void load();
    return subscribeServerStatuses((statuses) => {
      const state = statuses.processing.state;
      if (state !== last && (state === 'running' || state === 'stopped')) void load();
      last = state;
    });
  }, []);

  const inputs = featureLayers(layers);
  const segmentation = families.find(([label]) => label === 'Image segmentation')?.[1];
  const tool = tools.find((t) => t.id === toolId);
  const input = inputs.find((l) => l.id === inputId) ?? inputs[0];
  const overlay = inputs.find((l) => l.id === overlayId) ?? inputs.find((l) => l !== input);
  const fields = useMemo(() => fieldsOf(input), [input]);

  const start = async () => {
    setProblem(null);
    setNotice(null);
    setPhase('starting');
    await startServer('processing');
    const status = serverStatuses().processing;
    if (status.state === 'failed') {
      setProblem(status.message || 'Could not start Quillmor sidecar.');
      setPhase('stopped');
    } else await load();
  };

  const stop = async () => {
    setProblem(null);
    await stopServer('processing');
    const status = serverStatuses().processing;
    if (status.state === 'failed') {
      setProblem(status.message || 'Could not stop Quillmor sidecar.');
      return;
    }
    setRunning(null);
    setPhase('stopped');
    setNotice('Quillmor sidecar is stopped.');
  };

  const run = async (event: Event) => {
    event.preventDefault();
    setProblem(null);
    setNotice(null);
    if (!tool) return setProblem('Choose a tool.');
    if (!input) return setProblem('Add a layer with features first.');
    if (tool.overlay && (!overlay || overlay === input)) return setProblem('Choose an overlay layer other than the input.');
    const params: Record<string, unknown> = {};
    for (const parameter of tool.parameters ?? [])
      params[parameter.name] = paramValue(parameter, values[`${tool.id}:${parameter.name}`] ?? String(parameter.default ?? ''));
    // The choices stay on these layers when the result becomes the top layer.
    setInputId(input.id);
    if (tool.overlay && overlay) setOverlayId(overlay.id);
    setRunning(`Running ${tool.name ?? tool.id} on ${input.name}…`);
    try {
      const result = await runVectorTool({
        tool: tool.tool,
        geojson: input.data,
        params,
        ...(tool.overlay && overlay ? { overlay: overlay.data } : {}),
      });
      onAddLayer(`${tool.name ?? tool.id} of ${input.name}`, result.geojson);
      const note = result.note ? ` ${result.note}` : '';
      setNotice(`Added a layer of ${result.feature_count} ${result.feature_count === 1 ? 'feature' : 'features'}.${note}`);
    } catch (error) {
      setProblem(errorMessage(error) || 'Could not run vector tool');
    } finally {
      setRunning(null);
    }
  };

  const layerSelect = (label: string, value: UserLayer | undefined, change: (id: string) => void) => (
    <label class="text-field">
      <span>{label}</span>
      <select value={value?.id ?? ''} onChange={(e) => change(e.currentTarget.value)}>
        {inputs.map((layer) => (
          <option key={layer.id} value={layer.id}>
            {layer.name}
          </option>
        ))}
      </select>
    </label>
  );

  return (
    <aside ref={panel} class="processing-panel" aria-label="Processing" data-testid="processing-panel" data-phase={phase}>
      <header class="servers-header">
        <h2>Processing</h2>
        <button type="button" class="button" onClick={onClose} aria-label="Close the Processing panel">
          ×
        </button>
      </header>
      {!isDesktopShell() && <p class="server-note">Processing tools need Quillmor Desktop.</p>}
      {phase === 'checking' && <p class="server-note">Checking the processing server…</p>}
      {phase === 'starting' && <p class="server-note">Starting the processing server…</p>}
      {phase === 'stopped' && isDesktopShell() && (
        <div class="server-actions">
          <span class="server-note">The processing server is not running.</span>
          <button type="button" class="button button-primary" onClick={() => void start()}>
            Start server
          </button>
        </div>
      )}
      <FormMessages notice={notice} problem={problem} />
      {phase === 'ready' && (
        <>
          <ul class="processing-families">
            {families.map(([label, status]) => (
              <li key={label} data-available={status.available}>
                <strong>{label}</strong>: {status.available ? 'ready' : status.message}
              </li>
            ))}
          </ul>
          {tools.length === 0 ? (
            <p class="server-note">This processing server offers no tools.</p>
          ) : (
            <form class="processing-form" onSubmit={(e) => void run(e)}>
              <ToolChoice label="Tool" tools={tools} value={toolId} onChange={setToolId} />
              {inputs.length === 0 ? (
                <p class="server-note">Add a layer with features to run a tool on it.</p>
              ) : (
                <>
                  {layerSelect('Input layer', input, setInputId)}
                  {tool?.overlay && layerSelect('Overlay layer', overlay, setOverlayId)}
                  {(tool?.parameters ?? []).map((parameter) => {
                    const key = `${tool!.id}:${parameter.name}`;
                    const value = values[key] ?? String(parameter.default ?? '');
                    const set = (text: string) => setValues((all) => ({ ...all, [key]: text }));
                    return (
                      <ParameterField
                        key={key}
                        label={parameter.label ?? parameter.name}
                        value={value}
                        onChange={set}
                        choices={parameter.type === 'field' ? fields : undefined}
                        optional
                        type={parameter.type}
                        min={parameter.min}
                        max={parameter.max}
                      />
                    );
                  })}
                  <div class="server-actions">
                    <button type="submit" class="button button-primary" disabled={!!running}>
                      Run
                    </button>
                  </div>
                </>
              )}
              {running && (
                <p class="server-note" role="status" data-testid="processing-running">
                  {running}
                </p>
              )}
            </form>
          )}
          {families.some(([label, status]) => label === 'Conversions' && status.available) && (
            <ConversionForm layers={inputs} onAddLayer={onAddLayer} />
          )}
          {rasterTools.length > 0 && <RasterToolForm tools={rasterTools} onAddLayer={onAddLayer} />}
          {segmentation?.available && <SegmentationForm status={segmentation} onAddLayer={onAddLayer} />}
          <div class="server-actions">
            <button type="button" class="button" onClick={() => void stop()}>
              Stop server
            </button>
          </div>
        </>
      )}
    </aside>
  );
}
