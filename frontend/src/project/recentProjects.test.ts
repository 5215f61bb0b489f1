import { afterEach, describe, expect, it } from 'vitest';
import {
  DEFAULT_STARTUP,
  forgetGoneProject,
  MAX_RECENT_PROJECTS,
  readRecentProjects,
  readStartupSetting,
  rememberRecentProject,
  startupProjectPath,
  withRecent,
  writeStartupSetting,
  type RecentProject,
  type StartupSetting,
} from './recentProjects';

const entry = (path: string, openedAt = 1): RecentProject => ({ path, name: path, openedAt });

afterEach(() => localStorage.clear());

describe('recent projects', () => {
  it('puts the newest on top, keeps a path once and at most ten', () => {
    let list: RecentProject[] = [];
    for (let i = 0; i < 12; i += 1) list = withRecent(list, entry(`/p/${i}.quillmor`, i));
    list = withRecent(list, entry('/p/5.quillmor', 99));
    expect(list).toHaveLength(MAX_RECENT_PROJECTS);
    expect(list.map((e) => e.path).slice(0, 3)).toEqual(['/p/5.quillmor', '/p/11.quillmor', '/p/10.quillmor']);
    expect(list.filter((e) => e.path === '/p/5.quillmor')).toEqual([entry('/p/5.quillmor', 99)]);
  });

  it.each<[string, StartupSetting, RecentProject[], string | null]>([
    ['default: none', DEFAULT_STARTUP, [entry('/p/a.quillmor')], null],
    ['last: the newest local one', { mode: 'last', path: '', name: '' }, [entry('https://x/p.quillmor'), entry('/p/a.quillmor'), entry('/p/b.quillmor')], '/p/a.quillmor'],
    ['last with only URLs', { mode: 'last', path: '', name: '' }, [entry('http://x/p.quillmor')], null],
    ['specific: its path', { mode: 'specific', path: '/p/s.quillmor', name: 'S' }, [entry('/p/a.quillmor')], '/p/s.quillmor'],
    ['specific without a path', { mode: 'specific', path: '', name: '' }, [entry('/p/a.quillmor')], null],
  ])('start-up choice, %s', (_, setting, recent, expected) => {
    expect(startupProjectPath(setting, recent)).toBe(expected);
  });

  it('a gone project leaves the list and resets a specific setting that names it, and only that one', () => {
    rememberRecentProject('/p/a.quillmor', 'A');
    rememberRecentProject('/p/gone.quillmor', 'Gone');
    writeStartupSetting({ mode: 'specific', path: '/p/gone.quillmor', name: 'Gone' });
    forgetGoneProject('/p/gone.quillmor');
    expect(readRecentProjects().map((e) => e.path)).toEqual(['/p/a.quillmor']);
    expect(readStartupSetting()).toEqual(DEFAULT_STARTUP);

    writeStartupSetting({ mode: 'specific', path: '/p/a.quillmor', name: 'A' });
    forgetGoneProject('/p/other.quillmor');
    expect(readStartupSetting().path).toBe('/p/a.quillmor');
  });

  it.each([['not json'], ['{"a":1}'], ['[{"path":1}]']])('damaged storage %s reads as empty', (stored) => {
    localStorage.setItem('quillmor.recentProjects', stored);
    expect(readRecentProjects()).toEqual([]);
  });
});
