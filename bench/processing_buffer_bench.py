#!/usr/bin/python3
"""Buffer of 6,000 points by 500 m: the processing server's "/vector/run"
(through its HTTP application, request to answer) against GDAL's own route
for the same geodesic buffer (for each point: an azimuthal equidistant
system centred on it, reproject, OGR's Buffer with the same 16 segments per
quarter circle, reproject back). Both run here, in one process, on the same
points; the last line is the ratio."""
import json
import os
import sys
import tempfile
import time
from pathlib import Path

SERVER = Path(__file__).resolve().parents[1] / "backend" / "quillmor_server"
sys.path.insert(0, str(SERVER))
os.environ.setdefault("QUILLMOR_SIDECAR_TOKEN", "bench-token")
os.environ.setdefault("QUILLMOR_RUNTIME_DIR", tempfile.mkdtemp(prefix="quillmor-bench-"))

from fastapi.testclient import TestClient  # noqa: E402
from osgeo import ogr, osr  # noqa: E402

from quillmor_server.app.main import app  # noqa: E402

COUNT, DISTANCE = 6000, 500.0


def layer() -> dict:
    # A 60 x 100 grid of points about 1 km apart around Lisbon.
    return {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"n": i},
         "geometry": {"type": "Point", "coordinates": [-9.5 + (i % 100) * 0.012, 38.5 + (i // 100) * 0.009]}}
        for i in range(COUNT)]}


def gdal_route(points: dict) -> list:
    wgs84 = osr.SpatialReference()
    wgs84.ImportFromEPSG(4326)
    wgs84.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    out = []
    for feature in points["features"]:
        lon, lat = feature["geometry"]["coordinates"]
        local = osr.SpatialReference()
        local.ImportFromProj4(f"+proj=aeqd +lat_0={lat} +lon_0={lon} +datum=WGS84 +units=m")
        geometry = ogr.CreateGeometryFromJson(json.dumps(feature["geometry"]))
        geometry.Transform(osr.CoordinateTransformation(wgs84, local))
        buffered = geometry.Buffer(DISTANCE, 16)
        buffered.Transform(osr.CoordinateTransformation(local, wgs84))
        out.append(buffered.ExportToJson())
    return out


def main() -> None:
    points = layer()
    with TestClient(app) as client:
        client.headers["x-quillmor-token"] = os.environ["QUILLMOR_SIDECAR_TOKEN"]
        warm_up = {"type": "FeatureCollection", "features": points["features"][:10]}
        client.post("/vector/run", json={"tool": "buffer", "geojson": warm_up, "params": {"distance": DISTANCE}})
        started = time.perf_counter()
        answer = client.post("/vector/run", json={"tool": "buffer", "geojson": points,
                                                  "params": {"distance": DISTANCE}})
        server = time.perf_counter() - started
    assert answer.status_code == 200 and answer.json()["feature_count"] == COUNT, answer.text[:200]
    started = time.perf_counter()
    reference = gdal_route(points)
    gdal_seconds = time.perf_counter() - started
    assert len(reference) == COUNT
    print(f"server /vector/run buffer of {COUNT} points by {DISTANCE:g} m: {server:.2f} s")
    print(f"GDAL reproject, Buffer, reproject route: {gdal_seconds:.2f} s")
    print(f"processing_buffer: server/GDAL time ratio {server / gdal_seconds:.3f} "
          f"(server {server:.2f} s, GDAL {gdal_seconds:.2f} s)")


if __name__ == "__main__":
    main()
