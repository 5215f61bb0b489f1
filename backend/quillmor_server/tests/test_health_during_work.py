""""/health" stays prompt while four long tools of a kind run at once: the
tools run in worker processes, never on threads that share the interpreter
with the server's event loop. The bound here is loose (a busy machine may
stall any one request); bench/processing_health_bench.py measures the
99th percentile against a bare uvicorn application."""
import json

import numpy
import pytest
import rasterio
import rasterio.windows
from osgeo import gdal
from rasterio.transform import from_origin

from conftest import health_delays_while, wait_for_job

SIZE = 1000
COPIES = 4


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """A 1000 x 1000 two-band elevation model, an image of three bands, a
    GeoPackage of 5,000 points and a request to buffer 4,000 points, all made here."""
    folder = tmp_path_factory.mktemp("long-work")
    dem = folder / "dem.tif"
    with rasterio.open(dem, "w", driver="GTiff", width=SIZE, height=SIZE, count=2, dtype="float32",
                       crs="EPSG:32632", transform=from_origin(500000, 5000000, 10, 10), tiled=True) as out:
        rows, columns = numpy.mgrid[0:SIZE, 0:SIZE]
        hills = (100 * numpy.sin(rows / 50.0) + columns * 0.1).astype("float32")
        out.write(hills, 1)
        out.write(hills[::-1] + 200, 2)
    image = folder / "image.tif"
    with rasterio.open(image, "w", driver="GTiff", width=300, height=300, count=3, dtype="uint8",
                       crs="EPSG:32632", transform=from_origin(500000, 5000000, 10, 10)) as out:
        out.write(numpy.random.default_rng(3).integers(0, 255, (3, 300, 300), dtype="uint8"))
    points = {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"n": i, "name": f"point {i}"},
         "geometry": {"type": "Point", "coordinates": [(i % 200) * 0.01, (i // 200) * 0.01]}} for i in range(5000)]}
    (folder / "points.geojson").write_text(json.dumps(points))
    gdal.VectorTranslate(str(folder / "points.gpkg"), str(folder / "points.geojson"), format="GPKG")
    # Encoded once: encoding it in the test's threads would hold the interpreter of this process, the server's.
    request = json.dumps({"tool": "buffer", "geojson": {"type": "FeatureCollection", "features": points["features"][:4000]},
                          "params": {"distance": 500}}).encode()
    return {"dem": str(dem), "image": str(image), "package": str(folder / "points.gpkg"), "buffer": request}


def raster(tool, params):
    return lambda client, given: ("conversion", client.post(
        "/raster/run", json={"tool": tool, "input_path": given["dem"], "params": params}))


def buffer(client, given):
    return None, client.post("/vector/run", content=given["buffer"], headers={"content-type": "application/json"})


JOBS = {
    "reproject": raster("reproject", {"target_srs": "EPSG:4326", "resampling": "bilinear"}),
    "hillshade": raster("hillshade", {}),
    "normalized difference": raster("normalized_difference", {"band_a": 1, "band_b": 2}),
    "cloud optimized geotiff": lambda client, given: ("conversion", client.post(
        "/conversion/raster-to-cog", json={"input_path": given["dem"]})),
    "geopackage to flatgeobuf": lambda client, given: ("conversion", client.post(
        "/conversion/vector-to-flatgeobuf", json={"input_path": given["package"]})),
    "segmentation": lambda client, given: ("obia", client.post(
        "/obia/segment", json={"input_path": given["image"], "method": "slic", "params": {"n_segments": 100}})),
    "buffer": buffer,
}


@pytest.mark.parametrize("kind", list(JOBS))
def test_health_answers_promptly_while_four_tools_run(client, inputs, kind):
    outcomes = []

    def one():
        family, answer = JOBS[kind](client, inputs)
        assert answer.status_code == 200, answer.text
        if family is not None:
            answer = wait_for_job(client, family, answer.json())
            assert answer["status"] == "succeeded", answer
            outcomes.append(answer["status"])
        else:
            outcomes.append("succeeded")

    delays = health_delays_while(client, one, COPIES, 0.02)
    assert outcomes == ["succeeded"] * COPIES
    p99 = delays[min(len(delays) - 1, int(len(delays) * 0.99))]
    print(f"{kind}: {len(delays)} probes, median {delays[len(delays) // 2] * 1000:.0f} ms, "
          f"99th percentile {p99 * 1000:.0f} ms, worst {delays[-1] * 1000:.0f} ms")
    assert len(delays) >= 5
    # A freeze check: with the whole test suite running beside the four
    # tools the 99th percentile reached 0.26 s.
    assert p99 < 0.5, delays[-10:]
