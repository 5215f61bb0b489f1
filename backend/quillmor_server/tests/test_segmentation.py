"""Segmentation jobs: SLIC and Felzenszwalb on a small image of two fields,
the files they serve, the pixel limit, and cancelling."""
import json
import os
import time

import numpy
import pytest
import rasterio
from rasterio.transform import from_origin

from conftest import wait_for_job


@pytest.fixture
def fields(tmp_path):
    """Two fields side by side, a dark one and a bright one, 40 by 20 pixels."""
    image = numpy.zeros((3, 20, 40), dtype="uint8")
    image[:, :, :20] = numpy.array([30, 90, 30]).reshape(3, 1, 1)
    image[:, :, 20:] = numpy.array([220, 200, 120]).reshape(3, 1, 1)
    path = tmp_path / "fields.tif"
    with rasterio.open(path, "w", driver="GTiff", width=40, height=20, count=3, dtype="uint8", crs="EPSG:4326",
                       transform=from_origin(5.0, 52.0, 0.001, 0.001)) as out:
        out.write(image)
    return path


def segment(client, body):
    answer = client.post("/obia/segment", json=body)
    assert answer.status_code == 200, answer.text
    return wait_for_job(client, "obia", answer.json())


def test_the_status_gives_each_methods_pixel_limit(client):
    status = client.get("/obia/status").json()
    assert status["available"] is True and status["installing"] is False
    assert status["max_pixels"]["slic"] > 0 and status["max_pixels"]["felzenszwalb"] > 0


@pytest.mark.parametrize("method,params", [
    ("slic", {"n_segments": 2, "compactness": 10}),
    ("felzenszwalb", {"scale": 100, "min_size": 50}),
])
def test_each_method_finds_the_two_fields(client, fields, method, params):
    job = segment(client, {"input_path": str(fields), "method": method, "params": params})
    assert job["status"] == "succeeded", job
    assert job["result"]["segments"] == 2
    polygons = json.loads(client.get(f"/obia/jobs/{job['id']}/files/segments.geojson").content)
    by_mean = sorted(polygons["features"], key=lambda f: f["properties"]["mean_b1"])
    assert [f["properties"]["pixels"] for f in by_mean] == [400, 400]
    assert [round(f["properties"]["mean_b1"]) for f in by_mean] == [30, 220]
    west = min(x for x, _ in by_mean[0]["geometry"]["coordinates"][0])
    assert west == pytest.approx(5.0)
    labels = client.get(f"/obia/jobs/{job['id']}/files/segments.tif")
    assert labels.status_code == 200 and labels.content[:2] in (b"II", b"MM")


def test_an_image_without_a_coordinate_system_is_segmented_in_pixels(client, fields, tmp_path):
    with rasterio.open(fields) as source:
        image = source.read()
    plain = tmp_path / "plain.tif"
    with rasterio.open(plain, "w", driver="GTiff", width=40, height=20, count=3, dtype="uint8") as out:
        out.write(image)
    job = segment(client, {"input_path": str(plain), "method": "slic", "params": {"n_segments": 2}})
    assert job["status"] == "succeeded", job
    assert job["result"]["coordinates"] == "pixel"
    polygons = json.loads(client.get(f"/obia/jobs/{job['id']}/files/segments.geojson").content)
    xs = [x for f in polygons["features"] for x, _ in f["geometry"]["coordinates"][0]]
    assert (min(xs), max(xs)) == (0, 40)
    assert segment(client, {"input_path": str(fields), "method": "slic"})["result"]["coordinates"] == \
        "longitude-latitude"


def test_an_image_over_the_limit_is_refused(client, fields, monkeypatch):
    from quillmor_server.app import segmentation

    monkeypatch.setitem(segmentation.MAX_PIXELS, "slic", 799)
    job = segment(client, {"input_path": str(fields), "method": "slic"})
    assert (job["status"], job["error"]) == ("failed", "The image has 800 pixels; slic takes at most 799.")


@pytest.mark.parametrize("body,detail", [
    ({"method": "watershed"}, '"method" must be "slic" or "felzenszwalb".'),
    ({"method": "slic", "params": {"scale": 3}}, 'slic has no parameter "scale".'),
    ({"method": "felzenszwalb", "params": {"min_size": 2.5}}, '"min_size" must be a whole number.'),
    ({"method": "slic", "params": {"n_segments": 0}}, '"n_segments" must be between 2 and 1e+06.'),
    ({"method": "slic", "bands": [1, 2, 3, 4]}, '"bands" must list one to three band numbers.'),
    ({"method": "slic", "input_path": "/etc/x.tif"}, "The input path is in a system folder."),
])
def test_bad_segmentation_requests_are_refused(client, fields, body, detail):
    answer = client.post("/obia/segment", json={"input_path": str(fields), **body})
    assert (answer.status_code, answer.json()["detail"]) == (400, detail)


def test_a_cancelled_segmentation_serves_no_files(client, tmp_path):
    from quillmor_server.app import jobs

    # Noise of a million pixels: SLIC takes a good while on it.
    noise = numpy.random.default_rng(7).integers(0, 255, (3, 1000, 1000), dtype="uint8")
    path = tmp_path / "noise.tif"
    with rasterio.open(path, "w", driver="GTiff", width=1000, height=1000, count=3, dtype="uint8", crs="EPSG:4326",
                       transform=from_origin(5.0, 52.0, 0.0001, 0.0001)) as out:
        out.write(noise)
    answer = client.post("/obia/segment", json={"input_path": str(path), "method": "slic",
                                                "params": {"n_segments": 2000}})
    job_id = answer.json()["id"]
    deadline = time.monotonic() + 60
    while client.get(f"/obia/jobs/{job_id}").json()["status"] == "pending" and time.monotonic() < deadline:
        time.sleep(0.01)
    assert client.get(f"/obia/jobs/{job_id}").json()["status"] == "running"
    assert client.post(f"/obia/jobs/{job_id}/cancel").json()["status"] == "cancelled"
    ended = wait_for_job(client, "obia", client.get(f"/obia/jobs/{job_id}").json())
    assert ended["status"] == "cancelled"
    assert client.get(f"/obia/jobs/{job_id}/files/segments.geojson").status_code == 404
    assert client.get(f"/conversion/jobs/{job_id}").status_code == 404  # each family sees only its own jobs
    # The worker's result is dropped when it comes; the folder goes with it.
    folder = os.path.join(jobs.runtime_dir(), "processing-jobs", job_id)
    while os.path.exists(folder) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not os.path.exists(folder)


@pytest.mark.parametrize("method,params", [
    ("slic", {"n_segments": 2, "compactness": 10}),
    ("felzenszwalb", {"scale": 100, "min_size": 50}),
])
def test_pixels_without_data_belong_to_no_segment(client, tmp_path, method, params):
    # The two fields, with a strip and a block of no data (0) in each.
    image = numpy.zeros((3, 20, 40), dtype="uint8")
    image[:, :, :20] = numpy.array([30, 90, 30]).reshape(3, 1, 1)
    image[:, :, 20:] = numpy.array([220, 200, 120]).reshape(3, 1, 1)
    image[:, :, :6] = 0
    image[:, 8:12, 18:24] = 0
    path = tmp_path / "holes.tif"
    with rasterio.open(path, "w", driver="GTiff", width=40, height=20, count=3, dtype="uint8", crs="EPSG:4326",
                       nodata=0, transform=from_origin(5.0, 52.0, 0.001, 0.001)) as out:
        out.write(image)
    job = segment(client, {"input_path": str(path), "method": method, "params": params})
    assert job["status"] == "succeeded", job
    nodata = (image == 0).all(axis=0)
    assert nodata.sum() == 20 * 6 + 4 * 6
    labels = tmp_path / "segments.tif"
    labels.write_bytes(client.get(f"/obia/jobs/{job['id']}/files/segments.tif").content)
    with rasterio.open(labels) as written:
        assert written.nodata == 0
        numbers = written.read(1)
    assert (numbers[nodata] == 0).all() and (numbers[~nodata] > 0).all()
    polygons = json.loads(client.get(f"/obia/jobs/{job['id']}/files/segments.geojson").content)["features"]
    assert sum(f["properties"]["pixels"] for f in polygons) == 800 - nodata.sum()
    # Each segment's means are those of its pixels with data, never pulled down by the zeros.
    for feature in polygons:
        inside = numbers == feature["properties"]["segment"]
        assert feature["properties"]["pixels"] == inside.sum()
        assert feature["properties"]["mean_b1"] == pytest.approx(image[0][inside].mean())
        assert feature["properties"]["mean_b1"] >= 30


def rings_across_and_invalid(features) -> tuple:
    from shapely.geometry import shape

    across = invalid = 0
    for feature in features:
        geometry = shape(feature["geometry"])
        for part in getattr(geometry, "geoms", [geometry]):
            west, _, east, _ = part.exterior.bounds
            across += east - west > 180
        invalid += not geometry.is_valid
    return across, invalid


def test_segments_across_the_antimeridian_are_cut_there_as_gdal_does(client, tmp_path):
    import subprocess

    from pyproj import Transformer

    # Fields of 20 x 20 pixels of 100 m in UTM zone 60S, astride 180 degrees.
    x, y = Transformer.from_crs("EPSG:4326", "EPSG:32760", always_xy=True).transform(180.0, -17.0)
    rows, columns = numpy.mgrid[0:100, 0:200]
    fields = ((rows // 20) * 10 + columns // 20) * 5 + 3
    path = tmp_path / "fields.tif"
    with rasterio.open(path, "w", driver="GTiff", width=200, height=100, count=1, dtype="uint8", crs="EPSG:32760",
                       transform=from_origin(round(x) - 10_030, round(y) + 5_000, 100, 100)) as out:
        out.write(fields.astype("uint8"), 1)
    job = segment(client, {"input_path": str(path), "method": "felzenszwalb",
                           "params": {"scale": 1, "sigma": 0, "min_size": 1}})
    assert job["status"] == "succeeded", job
    ours = json.loads(client.get(f"/obia/jobs/{job['id']}/files/segments.geojson").content)["features"]
    (tmp_path / "segments.tif").write_bytes(client.get(f"/obia/jobs/{job['id']}/files/segments.tif").content)
    subprocess.run(["gdal_polygonize.py", "-q", str(tmp_path / "segments.tif"), "-f", "GPKG",
                    str(tmp_path / "polygons.gpkg")], check=True, capture_output=True)
    subprocess.run(["ogr2ogr", "-f", "GeoJSON", "-lco", "RFC7946=YES", str(tmp_path / "reference.geojson"),
                    str(tmp_path / "polygons.gpkg")], check=True, capture_output=True)
    reference = json.loads((tmp_path / "reference.geojson").read_text())["features"]
    assert len(ours) == len(reference) == 50
    across, invalid = rings_across_and_invalid(ours)
    reference_across, reference_invalid = rings_across_and_invalid(reference)
    assert across <= reference_across and invalid <= reference_invalid, (across, invalid, reference_across,
                                                                          reference_invalid)
