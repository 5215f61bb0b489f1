// Source paths relative to a project's folder, so that a project moved with
// its data (to another folder or another machine) finds its files again.
// Paths are absolute local paths as the shell gives them: from the root, or
// from a drive letter; either separator.

import { isAbsoluteLocalPath } from '../native/localFiles';

interface SplitPath {
  /** "/" or a drive ("C:"), compared without case. */
  root: string;
  parts: string[];
}

function split(path: string): SplitPath | null {
  if (!isAbsoluteLocalPath(path)) return null;
  const drive = /^([A-Za-z]:)[\\/]/.exec(path);
  const root = drive ? drive[1].toUpperCase() : '/';
  const parts: string[] = [];
  for (const part of path.slice(drive ? 3 : 1).split(/[\\/]/)) {
    if (part === '' || part === '.') continue;
    if (part === '..') parts.pop();
    else parts.push(part);
  }
  return { root, parts };
}

/** The folder that holds `path`; null for a path that is not absolute. */
function folderParts(path: string): SplitPath | null {
  const whole = split(path);
  return whole && whole.parts.length ? { root: whole.root, parts: whole.parts.slice(0, -1) } : null;
}

/**
 * `path` relative to the folder of `projectPath`, with "/" between its parts
 * ("data/roads.geojson", "../shared/dem.tif"); null when either is not an
 * absolute local path or they lie on different drives.
 */
export function pathFromProject(projectPath: string, path: string): string | null {
  const folder = folderParts(projectPath);
  const target = split(path);
  if (!folder || !target || !target.parts.length || folder.root !== target.root) return null;
  let shared = 0;
  while (shared < folder.parts.length && shared < target.parts.length && folder.parts[shared] === target.parts[shared]) shared++;
  return [...folder.parts.slice(shared).map(() => '..'), ...target.parts.slice(shared)].join('/');
}

/** The absolute path that `relative` names from the folder of `projectPath`; null when it names none. */
export function pathInProject(projectPath: string, relative: string): string | null {
  const folder = folderParts(projectPath);
  if (!folder || !relative || isAbsoluteLocalPath(relative) || /^[\\/]/.test(relative)) return null;
  const parts = [...folder.parts];
  for (const part of relative.split(/[\\/]/)) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      if (!parts.length) return null;
      parts.pop();
    } else parts.push(part);
  }
  if (!parts.length) return null;
  // Written with the separator the project's own path uses.
  const separator = folder.root === '/' || !projectPath.includes('\\') ? '/' : '\\';
  return folder.root === '/' ? `/${parts.join('/')}` : `${folder.root}${separator}${parts.join(separator)}`;
}
