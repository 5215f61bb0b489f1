import { useState } from 'preact/hooks';
import { errorMessage } from '../log';
import {
  readRecentProjects,
  readStartupSetting,
  writeStartupSetting,
  type StartupSetting,
} from '../project/recentProjects';

const CHOICES: { mode: StartupSetting['mode']; label: string }[] = [
  { mode: 'default', label: 'Open the default workspace' },
  { mode: 'last', label: 'Reopen the last project' },
  { mode: 'specific', label: 'Open a specific project' },
];

/** What opens when Quillmor starts without a project to open. */
export function StartupView() {
  const [setting, setSetting] = useState<StartupSetting>(readStartupSetting);
  const [problem, setProblem] = useState<string | null>(null);
  const recent = readRecentProjects().filter((item) => !/^https?:/i.test(item.path));

  const change = (next: StartupSetting) => {
    setProblem(null);
    try {
      writeStartupSetting(next);
      setSetting(next);
    } catch (error) {
      setProblem(errorMessage(error));
    }
  };

  return (
    <div class="startup-view">
      <fieldset>
        <legend>When Quillmor starts</legend>
        {CHOICES.map((choice) => (
          <label key={choice.mode} class="radio-field">
            <input
              type="radio"
              name="startup-mode"
              value={choice.mode}
              checked={setting.mode === choice.mode}
              onChange={() => {
                const first = recent[0];
                change(
                  choice.mode === 'specific'
                    ? { mode: 'specific', path: setting.path || first?.path || '', name: setting.name || first?.name || '' }
                    : { mode: choice.mode, path: '', name: '' },
                );
              }}
            />
            {choice.label}
          </label>
        ))}
      </fieldset>
      {setting.mode === 'specific' && (
        <label class="text-field">
          <span>Project</span>
          <select
            value={setting.path}
            onChange={(e) => {
              const path = e.currentTarget.value;
              change({ mode: 'specific', path, name: recent.find((item) => item.path === path)?.name ?? '' });
            }}
          >
            {!recent.some((item) => item.path === setting.path) && <option value={setting.path}>{setting.name || setting.path || 'None'}</option>}
            {recent.map((item) => (
              <option key={item.path} value={item.path}>
                {item.name} ({item.path})
              </option>
            ))}
          </select>
        </label>
      )}
      {problem && <p class="form-problem">{problem}</p>}
    </div>
  );
}
