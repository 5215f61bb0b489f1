// The page's scripting interface: named methods that notebooks call through
// the notebook panel's frame bridge and the notebook server's command relay,
// and the events the frame bridge passes on. The map and the layer list
// each register their own methods while they exist.

export type ScriptingParams = Record<string, unknown>;
export type ScriptingMethod = (params: ScriptingParams) => unknown;
export type ScriptingEvent = 'selection-change' | 'layer-change' | 'click';

const groups = new Map<string, Record<string, ScriptingMethod>>();
const eventListeners = new Set<(event: ScriptingEvent, payload: unknown) => void>();

/** Adds a group of methods (replacing an earlier group of that name); the answer removes it. */
export function registerScriptingMethods(group: string, methods: Record<string, ScriptingMethod>): () => void {
  groups.set(group, methods);
  return () => {
    if (groups.get(group) === methods) groups.delete(group);
  };
}

export function scriptingMethod(name: string): ScriptingMethod | undefined {
  for (const methods of groups.values()) {
    if (Object.prototype.hasOwnProperty.call(methods, name)) return methods[name];
  }
  return undefined;
}

export function unknownCommandText(method: string): string {
  return `Unknown command "${method}"`;
}

/** Runs one method; rejects with an Error for an unknown method or a failed one. */
export async function runScriptingMethod(method: string, params: ScriptingParams): Promise<unknown> {
  const run = scriptingMethod(method);
  if (!run) throw new Error(unknownCommandText(method));
  return run(params);
}

export function emitScriptingEvent(event: ScriptingEvent, payload: unknown): void {
  for (const listener of eventListeners) listener(event, payload);
}

export function onScriptingEvent(listener: (event: ScriptingEvent, payload: unknown) => void): () => void {
  eventListeners.add(listener);
  return () => eventListeners.delete(listener);
}

/** A plain object parameter, or {} (arrays and other values do not count). */
export function paramsObject(value: unknown): ScriptingParams {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as ScriptingParams) : {};
}

// Parameter readers: each names the parameter it refused.
export function numberParam(params: ScriptingParams, name: string): number {
  const value = params[name];
  if (typeof value !== 'number' || !Number.isFinite(value)) throw new Error(`"${name}" must be a number.`);
  return value;
}

export function optionalNumber(params: ScriptingParams, name: string): number | undefined {
  return params[name] === undefined || params[name] === null ? undefined : numberParam(params, name);
}

export function textParam(params: ScriptingParams, name: string): string {
  const value = params[name];
  if (typeof value !== 'string' || !value) throw new Error(`"${name}" must be a non-empty text.`);
  return value;
}

export function lngLatParam(params: ScriptingParams, name: string): [number, number] {
  const value = params[name];
  if (!Array.isArray(value) || value.length !== 2 || !value.every((n) => typeof n === 'number' && Number.isFinite(n)))
    throw new Error(`"${name}" must be [longitude, latitude].`);
  const [lng, lat] = value as [number, number];
  if (lat < -90 || lat > 90 || lng < -180 || lng > 180) throw new Error(`"${name}" is outside the world.`);
  return [lng, lat];
}

export function boundsParam(params: ScriptingParams, name: string): [number, number, number, number] {
  const value = params[name];
  if (!Array.isArray(value) || value.length !== 4 || !value.every((n) => typeof n === 'number' && Number.isFinite(n)))
    throw new Error(`"${name}" must be [west, south, east, north].`);
  const [west, south, east, north] = value as [number, number, number, number];
  if (south > north || south < -90 || north > 90) throw new Error(`"${name}" must be [west, south, east, north].`);
  return [west, south, east, north];
}
