import { invoke, isNativeShell, requiresDesktop } from './bridge';

/** Starts the local processing server that the desktop shell runs beside the page. */
export function startProcessingServer(): Promise<unknown> {
  if (!isNativeShell()) return requiresDesktop('Starting the processing server');
  return invoke('start_quillmor_sidecar');
}
