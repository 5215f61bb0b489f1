import { prepareStartup, startRunning } from './startup/startup';

async function start(): Promise<void> {
  const root = document.getElementById('root');
  if (!root) throw new Error('The page has no #root element.');
  // The interface loads while start-up runs; if it cannot load the placeholder stays.
  const [{ renderApp }] = await Promise.all([import('./app/App'), prepareStartup()]);
  renderApp(root);
  await startRunning();
}

start().catch((error: unknown) => console.error('Failed to start Quillmor', error));
