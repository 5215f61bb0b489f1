// The page's side of pick_image_paths and read_selected_image: the user picks
// photos in the native dialog, and each picked file is read once.

import { errorMessage } from '../log';
import { notifyFileReadFailed } from '../notifications/store';
import { invoke } from './bridge';
import { bytesOf } from './localFiles';

export const PHOTO_EXTENSIONS = ['jpg', 'jpeg', 'png', 'tif', 'tiff', 'webp', 'heic', 'heif'];

export function isPhotoPath(path: string): boolean {
  const dot = path.lastIndexOf('.');
  return dot >= 0 && PHOTO_EXTENSIONS.includes(path.slice(dot + 1).toLowerCase());
}

/** Picks photos and reads them one after another, in the order picked; unreadable ones are skipped. */
export async function pickPhotos(): Promise<File[]> {
  const paths = (await invoke<string[]>('pick_image_paths')).filter(isPhotoPath);
  const files: File[] = [];
  for (const path of paths) {
    const name = path.split(/[\\/]/).pop() ?? path;
    try {
      const bytes = bytesOf(await invoke('read_selected_image', { path }));
      files.push(new File([bytes as BlobPart], name));
    } catch (error) {
      console.warn(`Could not read the selected image "${path}".`);
      notifyFileReadFailed(path, errorMessage(error));
    }
  }
  return files;
}
