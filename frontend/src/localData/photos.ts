// Geotagged photos as points: each photo whose EXIF data holds a GPS position
// becomes one point feature named after the file.

import type { Feature, FeatureCollection } from 'geojson';

export interface PhotoLoad {
  data: FeatureCollection;
  /** Photos without a position. */
  skipped: string[];
}

export async function loadGeotaggedPhotos(files: File[]): Promise<PhotoLoad> {
  const exifr = (await import('exifr')).default;
  const features: Feature[] = [];
  const skipped: string[] = [];
  for (const file of files) {
    let position: { latitude: number; longitude: number } | undefined;
    try {
      position = await exifr.gps(file);
    } catch {
      position = undefined;
    }
    if (!position || !Number.isFinite(position.latitude) || !Number.isFinite(position.longitude)) {
      skipped.push(file.name);
      continue;
    }
    features.push({
      type: 'Feature',
      properties: { name: file.name },
      geometry: { type: 'Point', coordinates: [position.longitude, position.latitude] },
    });
  }
  return { data: { type: 'FeatureCollection', features }, skipped };
}
