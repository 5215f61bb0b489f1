/** Where the map looks: kept with a saved project and handed to plugins. */
export interface MapViewState {
  center: [lon: number, lat: number];
  zoom: number;
  bearing?: number;
  pitch?: number;
}
