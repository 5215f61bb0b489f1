import { describe, expect, it, vi } from 'vitest';
import { currentNotifications } from '../notifications/store';
import { installFakeShell } from '../testing/fakeShell';
import { isPhotoPath, pickPhotos } from './photos';

describe('picked photos', () => {
  it.each([
    ['/p/a.JPG', true],
    ['/p/b.heif', true],
    ['/p/c.gif', false],
    ['/p/d.jp2', false],
  ])('%s is a photo: %s', (path, expected) => expect(isPhotoPath(path)).toBe(expected));

  it('are read once each, in the order picked; an unreadable one is skipped with a warning', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const shell = installFakeShell({
      pick_image_paths: () => ['/p/a.jpg', '/p/b.gif', '/p/c.png'],
      read_selected_image: (args) => {
        if ((args as { path: string }).path === '/p/c.png') throw 'Could not read selected image: gone';
        return new Uint8Array([1, 2, 3]).buffer;
      },
    });
    const files = await pickPhotos();
    expect(files.map((f) => f.name)).toEqual(['a.jpg']);
    expect(files[0].size).toBe(3);
    expect(shell.internals.invoke.mock.calls.map(([cmd, args]) => [cmd, args])).toEqual([
      ['pick_image_paths', undefined],
      ['read_selected_image', { path: '/p/a.jpg' }],
      ['read_selected_image', { path: '/p/c.png' }],
    ]);
    expect(currentNotifications().at(-1)).toMatchObject({ level: 'warning', message: 'Could not read "c.png", so it was skipped.' });
  });
});
