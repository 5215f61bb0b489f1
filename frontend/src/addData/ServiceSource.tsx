import type { FeatureCollection } from 'geojson';
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  NO_FEATURES,
  WCS_COVERAGE_KIND,
  type LayerExtras,
  type LonLatBounds,
  type SourceFormProps,
  type VectorTilesDisplay,
} from '../layers/model';
import { notify } from '../notifications/store';
import { capabilitiesUrl, parseWcsCapabilities, parseWfsCapabilities, parseWmsCapabilities, type ServiceLayer, type WcsCapabilities, type WfsCapabilities, type WmsCapabilities } from '../ogc/capabilities';
import { catalogueGeoJson, geoJsonLink, searchCatalogue, type CatalogueRecord, type CatalogueSearch } from '../ogc/catalogue';
import { kmlFromUrl } from '../ogc/kmlUrl';
import { listCollections, loadItems, vectorTiles, type OgcCollection, type OgcVectorTiles } from '../ogc/ogcApi';
import { xyzTileUrl } from '../webTiles/tileProtocols';
import { isNativeShell } from '../native/bridge';
import { fetchServiceText, fetchWfsFeatures } from '../ogc/serviceFetch';
import { recogniseServiceKind, SERVICE_KINDS, type ServiceKind } from '../ogc/serviceKind';
import { coverageDisplay, describeCoverage, getCoverageUrl, getFeatureUrl, readFeatureAnswer, wmsLayerDisplay } from '../ogc/serviceLayers';
import { FormProblem } from '../ui/FormProblem';
import { addLayerProblem } from './webData';
import '../ui/localSources.css';

type Service =
  | { kind: 'wms'; url: string; capabilities: WmsCapabilities; layers: ServiceLayer[] }
  | { kind: 'wfs'; url: string; capabilities: WfsCapabilities; layers: ServiceLayer[] }
  | { kind: 'wcs'; url: string; capabilities: WcsCapabilities; layers: ServiceLayer[] }
  | { kind: 'ogcapi'; url: string; layers: OgcCollection[] };

type Add = SourceFormProps['onAdd'];

const MAX_SIDE = 4096;

function checkedAddress(text: string): string {
  const address = text.trim();
  if (!/^https?:\/\//i.test(address)) throw new Error('Enter an http or https address.');
  return address;
}

/** The service's layer list; a service that lists none is an error, never an empty list. */
async function connect(kind: Exclude<ServiceKind, 'csw' | 'kml'>, url: string, signal: AbortSignal): Promise<Service> {
  let service: Service;
  if (kind === 'ogcapi') {
    service = { kind, url, layers: await listCollections(url, signal) };
  } else {
    const text = await fetchServiceText(capabilitiesUrl(url, kind), { signal, ...(kind === 'wcs' ? { wcs: true } : {}) });
    if (kind === 'wms') {
      const capabilities = parseWmsCapabilities(text);
      service = { kind, url, capabilities, layers: capabilities.layers };
    } else if (kind === 'wfs') {
      const capabilities = parseWfsCapabilities(text);
      service = { kind, url, capabilities, layers: capabilities.layers };
    } else {
      const capabilities = parseWcsCapabilities(text);
      service = { kind, url, capabilities, layers: capabilities.layers };
    }
  }
  if (!service.layers.length) throw new Error('The service lists no layers that can be added.');
  return service;
}

const featureCount = (data: FeatureCollection) => `${data.features.length} ${data.features.length === 1 ? 'feature' : 'features'}`;

/** The coverage size: the one the person chose, else the service's own grid scaled to fit 4096 pixels. */
function coverageSize(chosen: { width: string; height: string }, own: { width: number; height: number }) {
  if (chosen.width.trim() || chosen.height.trim()) return { width: Number(chosen.width), height: Number(chosen.height) };
  const scale = Math.min(1, MAX_SIDE / Math.max(own.width, own.height));
  return { width: Math.max(1, Math.round(own.width * scale)), height: Math.max(1, Math.round(own.height * scale)) };
}

interface LoadedLayer {
  name: string;
  data: FeatureCollection;
  extras?: LayerExtras;
  /** What the person is told once it is on the map. */
  said: string;
}

/** Loads one layer of a service, ready to go on the map. */
async function loadServiceLayer(service: Service, layer: ServiceLayer, size: { width: string; height: string }, signal: AbortSignal): Promise<LoadedLayer> {
  if (service.kind === 'wms') {
    return { name: layer.title, data: NO_FEATURES, extras: { display: wmsLayerDisplay(service.url, service.capabilities, layer) }, said: `Added “${layer.title}”.` };
  }
  if (service.kind === 'wfs') {
    const data = readFeatureAnswer(await fetchWfsFeatures(getFeatureUrl(service.url, service.capabilities, layer), signal));
    return { name: layer.title, data, said: `Added “${layer.title}”: ${featureCount(data)}.` };
  }
  if (service.kind === 'ogcapi') {
    const { itemsUrl, tilesetsUrl } = layer as OgcCollection;
    if (!itemsUrl && tilesetsUrl) {
      return { name: layer.title, data: NO_FEATURES, extras: { display: ogcVectorTilesDisplay(await vectorTiles(tilesetsUrl, signal), layer) }, said: `Added “${layer.title}”.` };
    }
    const { data, stopped } = await loadItems(itemsUrl as string, { signal });
    return { name: layer.title, data, said: `Added “${layer.title}”: ${featureCount(data)}.${stopped ? ` ${stopped}` : ''}` };
  }
  const description = await describeCoverage(service.url, service.capabilities, layer.name, signal);
  const url = getCoverageUrl(service.url, service.capabilities, layer, { ...coverageSize(size, description), axes: description.axes });
  const display = await coverageDisplay(url, signal);
  // The request is kept with the layer: a saved project fetches the coverage again.
  const metadata = { sourceKind: WCS_COVERAGE_KIND, coverageUrl: url };
  return { name: layer.title, data: NO_FEATURES, extras: { display, metadata }, said: `Added “${layer.title}”.` };
}

/** A collection's vector tiles as a map layer: natively through the tile protocol, else straight from the service. */
function ogcVectorTilesDisplay(tiles: OgcVectorTiles, layer: ServiceLayer): VectorTilesDisplay {
  if (!tiles.sourceLayers.length) throw new Error('The tile set names no layers to draw.');
  return {
    kind: 'vector-tiles',
    source: {
      type: 'vector',
      tiles: [isNativeShell() ? xyzTileUrl(tiles.template) : tiles.template],
      sourceLayer: tiles.sourceLayers[0],
      sourceLayers: tiles.sourceLayers,
      ...(layer.bounds ? { bounds: layer.bounds } : {}),
      ...(tiles.minzoom !== undefined ? { minzoom: tiles.minzoom } : {}),
      ...(tiles.maxzoom !== undefined ? { maxzoom: tiles.maxzoom } : {}),
    },
    metadata: { template: tiles.template },
  };
}

/** Puts loaded layers on the map (which closes the dialog) and tells what happened. */
function placeLayers(loaded: LoadedLayer[], onAdd: Add, failed: string[] = []) {
  for (const layer of loaded) onAdd(layer.name, layer.data, layer.extras);
  notify('info', loaded.map((l) => l.said).join(' '));
  if (failed.length) notify('warning', 'Some layers could not be added.', failed.join(' '));
}

const formatBounds = (b: LonLatBounds) => b.map((n) => (Math.round(n * 100) / 100).toString()).join(', ');

function LayerChoice({ layer, checked, onToggle }: { layer: ServiceLayer; checked: boolean; onToggle(on: boolean): void }) {
  return (
    <li class="service-layer">
      <label>
        <input type="checkbox" checked={checked} onChange={(e) => onToggle(e.currentTarget.checked)} />{' '}
        <span class="service-layer-title">{layer.title}</span> <span class="service-layer-name">({layer.name})</span>
      </label>
      {layer.abstract && <p class="service-layer-abstract">{layer.abstract}</p>}
      {layer.bounds && <p class="service-layer-extent">Extent: {formatBounds(layer.bounds)}</p>}
    </li>
  );
}

function RecordRow({ record, onAddGeoJson, onOpen }: { record: CatalogueRecord; onAddGeoJson(url: string): void; onOpen(url: string): void }) {
  const geojson = geoJsonLink(record);
  const service = record.links.find((l) => l !== geojson && recogniseServiceKind(l.url) !== null);
  return (
    <li class="service-layer catalogue-record">
      <span class="service-layer-title">{record.title}</span>
      {record.abstract && <p class="service-layer-abstract">{record.abstract}</p>}
      {record.bounds && <p class="service-layer-extent">Extent: {formatBounds(record.bounds)}</p>}
      <div class="record-actions">
        {geojson && (
          <button type="button" class="button" onClick={() => onAddGeoJson(geojson.url)}>
            Add
          </button>
        )}
        {service && (
          <button type="button" class="button" onClick={() => onOpen(service.url)}>
            Open service
          </button>
        )}
        {!geojson && !service && <span class="source-facts">No data link that Quillmor can add.</span>}
      </div>
    </li>
  );
}

/** The Web service tab of Add data: layers of OGC services, KML by address and catalogue search. */
export function ServiceSource({ onAdd }: SourceFormProps) {
  const [address, setAddress] = useState('');
  const [picked, setPicked] = useState<ServiceKind | 'auto'>('auto');
  const [service, setService] = useState<Service | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [size, setSize] = useState({ width: '', height: '' });
  const [keyword, setKeyword] = useState('');
  const [search, setSearch] = useState<CatalogueSearch | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const running = useRef<AbortController | null>(null);
  useEffect(() => () => running.current?.abort(), []);

  const recognised = recogniseServiceKind(address);
  const kind: ServiceKind | null = picked === 'auto' ? recognised : picked;

  /** Runs one action of the tab: one at a time, its failure shown under the form. */
  const run = async (label: string, action: (signal: AbortSignal) => Promise<void>) => {
    running.current?.abort();
    const controller = new AbortController();
    running.current = controller;
    setProblem(null);
    setBusy(label);
    try {
      await action(controller.signal);
    } catch (error) {
      if (!controller.signal.aborted) setProblem(addLayerProblem(error));
    } finally {
      if (running.current === controller) setBusy(null);
    }
  };

  const open = (target = address, targetKind = kind) =>
    run('Connecting…', async (signal) => {
      setService(null);
      setSearch(null);
      setSelected(new Set());
      const url = checkedAddress(target);
      if (!targetKind) throw new Error('Choose the kind of service: the address does not tell.');
      if (targetKind === 'kml') {
        const { fileName, data } = await kmlFromUrl(url, signal);
        placeLayers([{ name: fileName.replace(/\.km[lz]$/i, ''), data, said: `Added “${fileName}”: ${featureCount(data)}.` }], onAdd);
      } else if (targetKind === 'csw') {
        setSearch(await searchCatalogue(url, keyword, signal));
      } else {
        const found = await connect(targetKind, url, signal);
        setService(found);
        if (found.layers.length === 1) setSelected(new Set([found.layers[0].name]));
      }
    });

  const addSelected = () =>
    run('Adding…', async (signal) => {
      if (!service) return;
      const chosen = service.layers.filter((l) => selected.has(l.name));
      if (!chosen.length) throw new Error('Choose at least one layer to add.');
      // All are loaded before any goes on the map: adding one closes the dialog.
      const loaded: LoadedLayer[] = [];
      const failed: string[] = [];
      for (const layer of chosen) {
        try {
          loaded.push(await loadServiceLayer(service, layer, size, signal));
        } catch (error) {
          if (signal.aborted) throw error;
          failed.push(chosen.length > 1 ? `${layer.title}: ${addLayerProblem(error)}` : addLayerProblem(error));
        }
      }
      if (!loaded.length) throw new Error(failed.join(' '));
      placeLayers(loaded, onAdd, failed);
    });

  const addRecord = (url: string, title: string) =>
    run('Adding…', async (signal) => {
      const data = await catalogueGeoJson(url, signal);
      placeLayers([{ name: title, data, said: `Added “${title}”: ${featureCount(data)}.` }], onAdd);
    });

  const openService = (url: string) => {
    setAddress(url);
    setPicked('auto');
    void open(url, recogniseServiceKind(url));
  };

  const toggle = (name: string, on: boolean) => {
    const next = new Set(selected);
    if (on) next.add(name);
    else next.delete(name);
    setSelected(next);
  };

  return (
    <form
      class="source-body service-source"
      onSubmit={(e) => {
        e.preventDefault();
        void open();
      }}
    >
      <p>Connect to a WMS, WFS, WCS or OGC API - Features service, search a catalogue, or add a KML or KMZ file by its address.</p>
      <label class="text-field">
        <span>Service address</span>
        <input
          type="url"
          required
          value={address}
          onInput={(e) => {
            setAddress(e.currentTarget.value);
            setService(null);
            setSearch(null);
          }}
        />
      </label>
      <label class="text-field">
        <span>Kind of service</span>
        <select value={picked} onChange={(e) => setPicked(e.currentTarget.value as ServiceKind | 'auto')}>
          <option value="auto">
            {recognised ? `Recognised: ${SERVICE_KINDS.find((k) => k.id === recognised)?.label}` : 'Recognise from the address'}
          </option>
          {SERVICE_KINDS.map((k) => (
            <option key={k.id} value={k.id}>
              {k.label}
            </option>
          ))}
        </select>
      </label>
      {kind === 'csw' && (
        <label class="text-field">
          <span>Search the catalogue</span>
          <input type="search" value={keyword} placeholder="Keyword" onInput={(e) => setKeyword(e.currentTarget.value)} />
        </label>
      )}
      <div class="form-actions">
        <button type="submit" class="button button-primary" disabled={busy !== null}>
          {busy === 'Connecting…' ? busy : kind === 'csw' ? 'Search' : kind === 'kml' ? 'Add layer' : 'Connect'}
        </button>
      </div>
      {service && (
        <div class="service-layers">
          <p class="source-facts">
            {service.kind === 'ogcapi' ? 'Collections' : 'Layers'} of {('capabilities' in service && service.capabilities.title) || service.url}
          </p>
          <ul class="service-layer-list" aria-label="Service layers">
            {service.layers.map((layer) => (
              <LayerChoice key={layer.name} layer={layer} checked={selected.has(layer.name)} onToggle={(on) => toggle(layer.name, on)} />
            ))}
          </ul>
          {service.kind === 'wcs' && (
            <div class="coverage-size">
              <label class="text-field">
                <span>Width (pixels)</span>
                <input type="number" min={1} max={MAX_SIDE} placeholder="from the service" value={size.width} onInput={(e) => setSize({ ...size, width: e.currentTarget.value })} />
              </label>
              <label class="text-field">
                <span>Height (pixels)</span>
                <input type="number" min={1} max={MAX_SIDE} placeholder="from the service" value={size.height} onInput={(e) => setSize({ ...size, height: e.currentTarget.value })} />
              </label>
            </div>
          )}
          <div class="form-actions">
            <button type="button" class="button button-primary" disabled={busy !== null || selected.size === 0} onClick={() => void addSelected()}>
              {busy === 'Adding…' ? busy : 'Add'}
            </button>
          </div>
        </div>
      )}
      {search && (
        <div class="service-layers">
          <p class="source-facts">
            {search.records.length === 0
              ? 'No records match this search.'
              : `${search.records.length} of ${search.matched} records${search.filteredHere ? ' (the catalogue could not search by keyword, so its first 100 records were searched here)' : ''}.`}
          </p>
          <ul class="service-layer-list" aria-label="Catalogue records">
            {search.records.map((record) => (
              <RecordRow key={record.identifier} record={record} onAddGeoJson={(url) => void addRecord(url, record.title)} onOpen={openService} />
            ))}
          </ul>
        </div>
      )}
      <FormProblem text={problem} />
    </form>
  );
}
