import { useEffect, useState } from 'preact/hooks';
import { errorMessage } from '../log';
import { isNativeShell } from '../native/bridge';
import { currentPolicy, isCapabilityAllowed } from '../policy/deploymentPolicy';
import { currentInterfaceProfile } from '../policy/interfaceProfile';
import { desktopSettings, onDesktopSettingsChange } from './desktopSettings';
import {
  addPluginFolder,
  installFromFile,
  loadedPlugins,
  onPluginsChange,
  pluginIssues,
  setPluginActive,
  sideloadAllowed,
} from './externalPlugins';
import type { PolicyDenial } from './policyCheck';
import './plugins.css';
import { DialogHeader } from '../ui/DialogHeader';
import { useModalDialog } from '../ui/dismiss';

const STATE_LABELS = { active: 'Active', inactive: 'Inactive', failed: 'Failed' } as const;

const DENIAL_TEXTS: Record<PolicyDenial['kind'], string> = {
  'sideload-disabled': 'Your administrator has turned off plugins from files and folders.',
  blocked: 'Your administrator has blocked this plugin.',
  blocklisted: 'The plugin registry has blocked this plugin.',
  'not-allowed': 'This plugin is not on the list your administrator allows.',
};

/** What the deployment policy fixes for plugins, shown as locked settings. */
function lockedSettings(): string[] {
  const plugins = currentPolicy()?.plugins;
  const locked: string[] = [];
  if (plugins?.sideload === false) locked.push('Plugins from files and folders: off');
  if (plugins?.allowed) locked.push(`Allowed plugins: ${plugins.allowed.join(', ') || 'none'}`);
  if (plugins?.blocked?.length) locked.push(`Blocked plugins: ${plugins.blocked.join(', ')}`);
  if (!isCapabilityAllowed('plugins:install')) locked.push('Installing plugins: off');
  if (currentInterfaceProfile().locked) locked.push('Interface profile');
  return locked;
}

export function PluginsPanel({ onClose }: { onClose(): void }) {
  const dialog = useModalDialog(onClose);
  const [, setVersion] = useState(0);
  const [status, setStatus] = useState<{ ok: boolean; message: string; denial?: PolicyDenial } | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    const refresh = () => setVersion((v) => v + 1);
    const stopPlugins = onPluginsChange(refresh);
    const stopSettings = onDesktopSettingsChange(refresh);
    return () => {
      stopPlugins();
      stopSettings();
    };
  }, []);

  const hidden = new Set(currentInterfaceProfile().enabled === false ? [] : (currentInterfaceProfile().hiddenPlugins ?? []));
  const plugins = loadedPlugins().filter((p) => !hidden.has(p.id));
  const issues = pluginIssues();
  const locked = lockedSettings();
  const shell = isNativeShell();
  const installable = shell && sideloadAllowed() && isCapabilityAllowed('plugins:install');

  const act = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } catch (error) {
      setStatus({ ok: false, message: errorMessage(error) || 'Could not install the plugin.' });
    } finally {
      setBusy(false);
    }
  };

  return (
    <dialog ref={dialog.ref} {...dialog.backdrop} class="dialog plugins-panel" aria-labelledby="plugins-title" onClose={onClose}>
      <DialogHeader id="plugins-title" title="Plugins" onClose={onClose} />
      <div class="plugins-actions">
        <button
          type="button"
          class="button button-primary"
          disabled={!installable || busy}
          onClick={() => act(async () => setStatus(await installFromFile()))}
        >
          Install from file…
        </button>
        <button type="button" class="button" disabled={!installable || busy} onClick={() => act(addPluginFolder)}>
          Add plugin folder…
        </button>
      </div>
      {!shell && <p class="plugins-note">Plugins from files and folders need Quillmor Desktop.</p>}
      {status && (
        <p class={`plugins-status ${status.ok ? 'ok' : 'failed'}`} role="status">
          {status.message}
          {status.denial && <span class="plugins-denial"> {DENIAL_TEXTS[status.denial.kind]}</span>}
        </p>
      )}
      {locked.length > 0 && (
        <section class="plugins-locked" aria-label="Set by your administrator">
          <h3>Set by your administrator</h3>
          <ul>
            {locked.map((text) => (
              <li key={text} class="locked-setting">
                <span aria-hidden="true">🔒</span> {text}
              </li>
            ))}
          </ul>
        </section>
      )}
      <ul class="plugin-list" aria-label="Installed plugins">
        {plugins.length === 0 && <li class="plugins-note">No external plugins are loaded.</li>}
        {plugins.map((p) => (
          <li key={p.id} class="plugin-item" data-plugin-id={p.id}>
            <div class="plugin-heading">
              <span class="plugin-name">{p.name}</span>
              <span class="plugin-version">{p.version}</span>
              <span class={`plugin-state state-${p.state}`}>{STATE_LABELS[p.state]}</span>
            </div>
            {p.description && <p class="plugin-description">{p.description}</p>}
            <p class="plugin-source">
              {p.source === 'archive' ? 'Archive' : 'Folder'}: {p.archiveName}
            </p>
            {p.error && <p class="plugin-error">{p.error}</p>}
            <button type="button" class="button" onClick={() => void setPluginActive(p.id, p.state !== 'active')}>
              {p.state === 'active' ? 'Disable' : 'Enable'}
            </button>
          </li>
        ))}
      </ul>
      {issues.length > 0 && (
        <section aria-label="Plugins that did not load">
          <h3>Not loaded</h3>
          <ul class="plugin-issues">
            {issues.map((issue, index) => (
              <li key={index} class="plugin-issue">
                <span class="plugin-source">{issue.archiveName}</span>
                <span class="plugin-error">
                  {issue.message || 'Quillmor could not load it and was given no reason.'}
                  {issue.denial && ` ${DENIAL_TEXTS[issue.denial.kind]}`}
                </span>
              </li>
            ))}
          </ul>
        </section>
      )}
      {shell && (
        <section aria-label="Local directories">
          <h3>Local directories</h3>
          {desktopSettings().additionalPluginDirectories.length === 0 ? (
            <p class="panel-empty">No plugin folders added.</p>
          ) : (
            <ul class="plugin-folders">
              {desktopSettings().additionalPluginDirectories.map((folder) => (
                <li key={folder}>{folder}</li>
              ))}
            </ul>
          )}
        </section>
      )}
    </dialog>
  );
}
