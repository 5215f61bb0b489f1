"""Raster tools as jobs: each tool on a small raster made here, the results
saved where the user chose, and requests refused with a reason."""
import subprocess
import tracemalloc

import numpy
import pytest
import rasterio
import rasterio.windows
from rasterio.transform import from_origin

from conftest import FIXTURES, wait_for_job


def make_raster(path, bands, crs="EPSG:4326", origin=(10.0, 46.0), size=0.001):
    """A GeoTIFF of the given band arrays (all of one shape)."""
    data = numpy.stack([numpy.asarray(b, dtype="float32") for b in bands])
    with rasterio.open(path, "w", driver="GTiff", width=data.shape[2], height=data.shape[1], count=len(bands),
                       dtype="float32", crs=crs, transform=from_origin(origin[0], origin[1], size, size)) as out:
        out.write(data)
    return path


def run(client, tool, input_path, params=None, output_path=None):
    body = {"tool": tool, "input_path": str(input_path), "params": params or {}}
    if output_path:
        body["output_path"] = str(output_path)
    answer = client.post("/raster/run", json=body)
    assert answer.status_code == 200, answer.text
    return wait_for_job(client, "conversion", answer.json())


def result_array(client, job, tmp_path):
    answer = client.get(f"/conversion/jobs/{job['id']}/files/{job['result']['output']}")
    assert answer.status_code == 200
    target = tmp_path / "result.tif"
    target.write_bytes(answer.content)
    with rasterio.open(target) as written:
        return written.read(), written


def test_the_raster_family_is_ready_and_lists_its_tools(client):
    assert client.get("/raster/status").json()["available"] is True
    tools = [a["id"] for a in client.get("/algorithms").json()["algorithms"] if a["family"] == "raster"]
    assert tools == ["raster:reproject", "raster:clip", "raster:hillshade", "raster:normalized_difference"]


def test_hillshade_lights_slopes_that_face_the_light(client, tmp_path):
    # Three DEMs of 20 by 20 pixels (about 78 by 111 metres): flat, rising
    # to the east (facing west) and rising to the west (facing east).
    columns = numpy.tile(numpy.arange(20, dtype="float32"), (20, 1))
    brightness = {}
    for name, dem in [("flat", numpy.zeros((20, 20))), ("west", columns * 3), ("east", -columns * 3)]:
        job = run(client, "hillshade", make_raster(tmp_path / f"{name}.tif", [dem]), {"azimuth": 270, "altitude": 45})
        assert job["status"] == "succeeded", job
        values, _ = result_array(client, job, tmp_path)
        brightness[name] = float(values[0, 5:15, 5:15].mean())
    assert brightness["flat"] == pytest.approx(255 * numpy.cos(numpy.radians(45)), abs=1.5)
    assert brightness["west"] > brightness["flat"] > brightness["east"]


def test_normalized_difference_of_two_bands(client, tmp_path):
    nir, red = numpy.full((4, 4), 0.6), numpy.full((4, 4), 0.2)
    red[0, 0] = nir[0, 0] = 0  # no light at all: no value
    job = run(client, "normalized_difference", make_raster(tmp_path / "scene.tif", [red, nir]),
              {"band_a": 2, "band_b": 1})
    assert job["status"] == "succeeded", job
    values, _ = result_array(client, job, tmp_path)
    assert values[0, 1, 1] == pytest.approx(0.5)
    assert numpy.isnan(values[0, 0, 0])


def test_clip_and_reproject_saved_where_the_user_chose(client, tmp_path):
    source = FIXTURES / "raster.tif"  # 256 pixels over -40..40 degrees
    job = run(client, "clip", source, {"west": 0, "south": 0, "east": 20, "north": 10})
    assert job["status"] == "succeeded", job
    assert (job["result"]["width"], job["result"]["height"]) == (64, 32)
    assert job["result"]["bounds"] == pytest.approx([0, 0, 20, 10], abs=0.4)

    saved = tmp_path / "mercator.tif"
    job = run(client, "reproject", source, {"target_srs": "EPSG:3857"}, output_path=saved)
    assert job["status"] == "succeeded", job
    assert job["result"]["saved_to"] == str(saved)
    with rasterio.open(saved) as written:
        assert written.crs.to_epsg() == 3857
        assert written.read(1).max() == 200


@pytest.mark.parametrize("tool,params,error", [
    ("hillshade", {"azimuth": 400}, '"azimuth" must be between 0 and 360.'),
    ("normalized_difference", {"band_a": 9, "band_b": 1}, '"band_a" must be between 1 and 3.'),
    ("clip", {"west": 50, "south": 50, "east": 60, "north": 60}, "The box does not overlap the raster."),
    ("reproject", {"target_srs": "EPSG:999999"}, "Unknown coordinate system 'EPSG:999999'."),
])
def test_a_tool_that_cannot_run_fails_its_job_with_a_reason(client, tool, params, error):
    job = run(client, tool, FIXTURES / "raster.tif", params)
    assert (job["status"], job["error"]) == ("failed", error)


@pytest.mark.parametrize("body,detail", [
    ({"tool": "blur", "input_path": "/x.tif"}, 'Unknown raster tool "blur".'),
    ({"tool": "clip", "input_path": "/tmp/../etc/x.tif"}, 'The input path must not contain "..".'),
    ({"tool": "clip", "input_path": str(FIXTURES / "places.geojson")},
     "The input path is not a file kind this tool reads: places.geojson"),
    ({"tool": "clip", "input_path": str(FIXTURES / "raster.tif"), "output_path": "/tmp/x.png"},
     'The output path must end in ".tif".'),
])
def test_bad_raster_requests_are_refused(client, body, detail):
    answer = client.post("/raster/run", json=body)
    assert (answer.status_code, answer.json()["detail"]) == (400, detail)


class Job:
    """A job's progress reports, when a tool is called directly."""
    progress = 0

    def report(self, fraction):
        pass


def gdal(*command):
    subprocess.run(command, check=True, capture_output=True)


@pytest.fixture
def orthophoto(tmp_path):
    """A 3-band image stored as orthophotos usually are: JPEG-compressed in YCbCr."""
    rows, columns = numpy.mgrid[0:96, 0:128]
    plain = make_raster(tmp_path / "plain.tif", [columns * 2, rows * 2, (rows + columns) % 200], size=0.0001)
    with rasterio.open(plain) as source:
        data = source.read().astype("uint8")
        profile = source.profile
    profile.update(dtype="uint8")
    with rasterio.open(tmp_path / "rgb.tif", "w", **profile) as out:
        out.write(data)
    gdal("gdal_translate", "-q", "-co", "COMPRESS=JPEG", "-co", "PHOTOMETRIC=YCBCR", "-co", "TILED=YES",
         str(tmp_path / "rgb.tif"), str(tmp_path / "ortho.tif"))
    return tmp_path / "ortho.tif"


@pytest.mark.parametrize("tool,params", [
    ("reproject", {"target_srs": "EPSG:3857"}),
    ("clip", {"west": 10.002, "south": 45.995, "east": 10.01, "north": 45.999}),
    ("hillshade", {}),
    ("normalized_difference", {"band_a": 1, "band_b": 2}),
])
def test_every_raster_tool_reads_jpeg_ycbcr_images(client, tmp_path, orthophoto, tool, params):
    job = run(client, tool, orthophoto, params)
    assert job["status"] == "succeeded", job
    values, written = result_array(client, job, tmp_path)
    if tool == "reproject":  # the same grid and pixels as gdalwarp's
        gdal("gdalwarp", "-q", "-t_srs", "EPSG:3857", "-r", "near", str(orthophoto), str(tmp_path / "warped.tif"))
        with rasterio.open(tmp_path / "warped.tif") as reference:
            assert (written.width, written.height) == (reference.width, reference.height)
            assert numpy.abs(values.astype(int) - reference.read().astype(int)).mean() < 1


def test_segmentation_reads_jpeg_ycbcr_images(client, orthophoto):
    answer = client.post("/obia/segment", json={"input_path": str(orthophoto), "method": "slic",
                                                "params": {"n_segments": 20}})
    job = wait_for_job(client, "obia", answer.json())
    assert job["status"] == "succeeded", job


def test_hillshade_matches_gdaldem_and_declares_its_nodata(tmp_path, monkeypatch):
    # Hills on a metre grid, with a hole of no data; small blocks so the seams between them are crossed.
    from quillmor_server.app import raster_tools
    monkeypatch.setattr(raster_tools, "HILLSHADE_BLOCK", 16)
    rows, columns = numpy.mgrid[0:50, 0:70]
    dem = 40 * numpy.sin(rows / 7.0) * numpy.cos(columns / 9.0) + rows * 0.5
    dem[20:24, 30:33] = -9999
    source = tmp_path / "dem.tif"
    with rasterio.open(source, "w", driver="GTiff", width=70, height=50, count=1, dtype="float32", nodata=-9999,
                       crs="EPSG:32632", transform=from_origin(500000, 5000000, 10, 10)) as out:
        out.write(dem.astype("float32"), 1)
    gdal("gdaldem", "hillshade", "-q", "-az", "315", "-alt", "45", str(source),
         str(tmp_path / "reference.tif"))
    # Called here: the small blocks are set in this process, not in the server's workers.
    with rasterio.open(source) as dem:
        raster_tools._hillshade(Job(), dem, str(tmp_path / "ours.tif"), {})
    with rasterio.open(tmp_path / "ours.tif") as written, rasterio.open(tmp_path / "reference.tif") as reference:
        expected = reference.read(1).astype(int)
        assert written.nodata == reference.nodata == 0
        ours = written.read(1).astype(int)
    assert ((ours == 0) == (expected == 0))[1:-1, 1:-1].all()
    assert numpy.abs(ours - expected)[1:-1, 1:-1].max() <= 1


def test_hillshade_memory_stays_bounded_for_a_large_dem(tmp_path):
    # 4000 x 4000: whole-raster arrays would need over a gigabyte here.
    from quillmor_server.app import raster_tools
    size = 4000
    source = tmp_path / "large.tif"
    with rasterio.open(source, "w", driver="GTiff", width=size, height=size, count=1, dtype="float32",
                       crs="EPSG:32632", transform=from_origin(500000, 5000000, 10, 10), tiled=True) as out:
        for top in range(0, size, 500):
            rows, columns = numpy.mgrid[top:top + 500, 0:size]
            out.write((100 * numpy.sin(rows / 50.0) + columns * 0.1).astype("float32"), 1,
                      window=rasterio.windows.Window(0, top, size, 500))

    tracemalloc.start()
    try:
        with rasterio.open(source) as dem:
            raster_tools._hillshade(Job(), dem, str(tmp_path / "shade.tif"), {})
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    print(f"hillshade of {size} x {size}: peak {peak / 2**20:.0f} MiB ({peak / size**2:.1f} bytes per pixel)")
    assert peak < 256 * 2**20
