"""Conversions as jobs: each format from a layer or a picked file, CSV to
points, rasters to Cloud Optimized GeoTIFF, the paths a request may name,
the files a job serves, and cancelling."""
import functools
import json
import os
import re
import shutil
import subprocess
import time

import pytest
from osgeo import gdal, ogr

from conftest import FIXTURES, wait_for_job

PLACES = json.loads((FIXTURES / "places.geojson").read_text())


def convert(client, route, body):
    answer = client.post(f"/conversion/{route}", json=body)
    assert answer.status_code == 200, answer.text
    job = answer.json()
    assert set(job) >= {"id", "status", "error", "result"}
    return wait_for_job(client, "conversion", job)


def download(client, job, name, into):
    answer = client.get(f"/conversion/jobs/{job['id']}/files/{name}")
    assert answer.status_code == 200, answer.text
    target = into / name
    target.write_bytes(answer.content)
    return target


# The places are two points and a triangle: a Shapefile, holding one kind of
# geometry, becomes one file per kind.
@pytest.mark.parametrize("route,driver,outputs", [
    ("vector-to-geopackage", "GPKG", ["my_places.gpkg"]),
    ("vector-to-flatgeobuf", "FlatGeobuf", ["my_places.fgb"]),
    ("vector-to-shapefile", "ESRI Shapefile", ["my_places_points.shp", "my_places_polygons.shp"]),
])
def test_a_layer_becomes_a_file_of_the_format_and_a_preview(client, tmp_path, route, driver, outputs):
    job = convert(client, route, {"geojson": PLACES, "name": "my places"})
    assert job["status"] == "succeeded", job
    result = job["result"]
    assert result["outputs"] == outputs and result["output"] == outputs[0] and result["feature_count"] == 3
    for name in result["files"]:
        download(client, job, name, tmp_path)
    counts = 0
    for output in outputs:
        written = gdal.OpenEx(str(tmp_path / output), gdal.OF_VECTOR)
        assert written.GetDriver().ShortName == driver
        counts += written.GetLayer(0).GetFeatureCount()
    assert counts == 3
    preview = json.loads(download(client, job, result["preview"], tmp_path).read_text())
    names = sorted(f["properties"]["name"] for f in preview["features"])
    assert names == sorted(f["properties"]["name"] for f in PLACES["features"])
    assert job["progress"] == 1


def test_geoparquet_and_pmtiles_say_what_is_missing_when_gdal_lacks_the_driver(client):
    for route, driver in [("vector-to-geoparquet", "Parquet"), ("csv-to-geoparquet", "Parquet"),
                          ("vector-to-pmtiles", "PMTiles")]:
        if gdal.GetDriverByName(driver) is not None:
            continue
        answer = client.post(f"/conversion/{route}", json={"geojson": PLACES})
        assert answer.status_code == 503
        assert f"GDAL's {driver} driver" in answer.json()["detail"]
        assert f"GDAL's {driver} driver" in client.get("/conversion/status").json()["message"]


@pytest.mark.parametrize("header,extra,expected", [
    ("name,lon,lat\nA,10.5,45.25\nB,-3,51\n", {}, {"A": (10.5, 45.25), "B": (-3, 51)}),
    ("name;east;north\nA;2;3\n", {"x_field": "east", "y_field": "north"}, {"A": (2, 3)}),
])
def test_csv_rows_become_points(client, tmp_path, header, extra, expected):
    table = tmp_path / "stations.csv"
    table.write_text(header)
    job = convert(client, "vector-to-geopackage", {"input_path": str(table), **extra})
    assert job["status"] == "succeeded", job
    preview = json.loads(download(client, job, "preview.geojson", tmp_path).read_text())
    got = {f["properties"]["name"]: tuple(f["geometry"]["coordinates"]) for f in preview["features"]}
    assert got == pytest.approx(expected)


def test_a_shapefile_is_reprojected_and_saved_where_the_user_chose(client, tmp_path):
    picked = tmp_path / "picked"
    picked.mkdir()
    for part in ("shp", "shx", "dbf", "prj"):
        shutil.copy(FIXTURES / f"towns.{part}", picked)
    output = tmp_path / "out" / "towns-3857.gpkg"
    output.parent.mkdir()
    output.write_text("an older file that is replaced")
    job = convert(client, "vector-to-vector", {"input_path": str(picked / "towns.shp"), "output_path": str(output),
                                               "input_layer": "towns", "target_srs": "EPSG:3857"})
    assert job["status"] == "succeeded", job
    assert job["result"]["saved_to"] == str(output)
    saved = gdal.OpenEx(str(output), gdal.OF_VECTOR)
    layer = saved.GetLayer(0)
    assert layer.GetFeatureCount() == 2
    assert layer.GetSpatialRef().GetAuthorityCode(None) == "3857"
    assert sorted(os.listdir(output.parent)) == ["towns-3857.gpkg"]  # no temporary file left behind


def ogrinfo_count(*arguments) -> int:
    """The feature count ogrinfo gives for a layer, with its own reading (and spatial index)."""
    summary = subprocess.run(["ogrinfo", "-ro", "-so", *arguments], check=True, capture_output=True, text=True)
    return int(re.search(r"^Feature Count: (\d+)$", summary.stdout, re.M).group(1))


@pytest.mark.parametrize("route", ["vector-to-shapefile", "vector-to-vector"])
def test_a_shapefile_saved_over_an_indexed_one_leaves_none_of_the_old_set(client, tmp_path, route):
    # The old set: five points far away, with the spatial index GDAL makes and
    # the indexes and code page file of other programs.
    old = {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"n": i}, "geometry": {"type": "Point", "coordinates": [100 + i, -40]}}
        for i in range(5)]}
    (tmp_path / "old.geojson").write_text(json.dumps(old))
    subprocess.run(["ogr2ogr", str(tmp_path / "big.shp"), str(tmp_path / "old.geojson")], check=True)
    subprocess.run(["ogrinfo", str(tmp_path / "big.shp"), "-sql", "CREATE SPATIAL INDEX ON big"], check=True,
                   capture_output=True)
    for extension in (".sbn", ".sbx", ".CPG"):
        (tmp_path / ("big" + extension)).write_bytes(b"old")
    assert (tmp_path / "big.qix").exists()
    new = {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"n": i}, "geometry": {"type": "Point", "coordinates": [i * 0.01, 10]}}
        for i in range(101)]}
    (tmp_path / "new.geojson").write_text(json.dumps(new))
    job = convert(client, route, {"input_path": str(tmp_path / "new.geojson"), "output_path": str(tmp_path / "big.shp")})
    assert job["status"] == "succeeded", job
    assert ogrinfo_count(str(tmp_path / "big.shp"), "big") == 101
    # A window inside the layer's extent: GDAL answers it from the index, if there is one.
    inside = sum(1 for i in range(101) if 0.205 <= i * 0.01 <= 0.605)
    assert ogrinfo_count("-spat", "0.205", "9", "0.605", "11", str(tmp_path / "big.shp"), "big") == inside == 40
    assert sorted(p.name for p in tmp_path.glob("big.*")) == ["big.cpg", "big.dbf", "big.prj", "big.shp", "big.shx"]


def test_a_mixed_geopackage_becomes_one_shapefile_per_kind_with_fields_a_dbf_can_name(client, tmp_path):
    # Points and a polygon, one feature without geometry, and field names
    # longer than a .dbf's 10 bytes (two of them alike in their first 10).
    layer = json.loads(json.dumps(PLACES))
    for feature in layer["features"]:
        feature["properties"].update({"Straßenname_lang": "a", "Straßenname_kurz": "b", "höhe": 3})
    layer["features"].append({"type": "Feature", "geometry": None, "properties": {"name": "nowhere"}})
    (tmp_path / "mixed.geojson").write_text(json.dumps(layer))
    package = tmp_path / "mixed.gpkg"
    gdal.VectorTranslate(str(package), str(tmp_path / "mixed.geojson"), format="GPKG", layerName="mixed",
                         geometryType="GEOMETRY")
    job = convert(client, "vector-to-shapefile", {"input_path": str(package)})
    assert job["status"] == "succeeded", job
    result = job["result"]
    assert result["outputs"] == ["mixed_points.shp", "mixed_polygons.shp"]
    assert (result["feature_count"], result["dropped_without_geometry"]) == (3, 1)
    for name in result["files"]:
        download(client, job, name, tmp_path)
    # ogr2ogr's own split of the same layer holds the same features.
    for output, kinds in (("mixed_points.shp", "'POINT','MULTIPOINT'"), ("mixed_polygons.shp", "'POLYGON','MULTIPOLYGON'")):
        reference = gdal.VectorTranslate(f"/vsimem/{output}", str(package), format="ESRI Shapefile", SQLDialect="OGRSQL",
                                         SQLStatement=f"SELECT * FROM mixed WHERE OGR_GEOMETRY IN ({kinds})")
        dataset = gdal.OpenEx(str(tmp_path / output), gdal.OF_VECTOR)
        written = dataset.GetLayer(0)
        assert written.GetFeatureCount() == reference.GetLayer(0).GetFeatureCount()
        reference = None
        definition = written.GetLayerDefn()
        names = [definition.GetFieldDefn(i).GetName() for i in range(definition.GetFieldCount())]
        assert all(len(n.encode()) <= 10 for n in names) and len(set(names)) == len(names), names
        assert "höhe" in names
    preview = json.loads(download(client, job, result["preview"], tmp_path).read_text())
    assert len(preview["features"]) == 3


def test_csv_output_keeps_the_geometry_as_ogr2ogr_writes_it(client, tmp_path):
    output = tmp_path / "places.csv"
    job = convert(client, "vector-to-vector", {"geojson": PLACES, "output_path": str(output)})
    assert job["status"] == "succeeded", job
    reference = tmp_path / "reference.csv"
    gdal.VectorTranslate(str(reference), str(FIXTURES / "places.geojson"), format="CSV",
                         layerCreationOptions=["GEOMETRY=AS_WKT"])
    ours, theirs = output.read_text().splitlines(), reference.read_text().splitlines()
    assert ours[0].startswith("WKT,") and len(ours) == len(theirs) == 4
    assert [line.split('"')[1] for line in ours[1:]] == [line.split('"')[1] for line in theirs[1:]]


def test_vector_layers_lists_each_layer_with_its_geometry_and_system(client, tmp_path):
    package = tmp_path / "two.gpkg"
    gdal.VectorTranslate(str(package), str(FIXTURES / "places.geojson"), format="GPKG", layerName="places")
    gdal.VectorTranslate(str(package), str(FIXTURES / "towns.shp"), format="GPKG", accessMode="update",
                         layerName="towns")
    job = convert(client, "vector-layers", {"input_path": str(package)})
    assert job["status"] == "succeeded", job
    layers = {layer["name"]: layer for layer in job["result"]["layers"]}
    assert set(layers) == {"places", "towns"}
    assert layers["towns"]["geometry_type"] == "Point" and layers["towns"]["crs"] == "EPSG:4326"


def test_a_raster_becomes_a_cloud_optimized_geotiff(client, tmp_path):
    job = convert(client, "raster-to-cog", {"input_path": str(FIXTURES / "raster.tif")})
    assert job["status"] == "succeeded", job
    assert (job["result"]["width"], job["result"]["height"], job["result"]["bands"]) == (256, 256, 3)
    cog = gdal.Open(str(download(client, job, job["result"]["output"], tmp_path)))
    assert cog.GetMetadata("IMAGE_STRUCTURE").get("LAYOUT") == "COG"
    assert cog.GetRasterBand(1).Checksum() == gdal.Open(str(FIXTURES / "raster.tif")).GetRasterBand(1).Checksum()


def sidecar_raster(folder, kind: str, stem: str):
    """The fixture raster as a file whose georeferencing (or pixels) GDAL
    reads from sidecar files beside it: a GeoTIFF without tags and its world
    file, a PNG or JPEG with its world file and GDAL's metadata (the
    coordinate system), an ERDAS file and its spill file."""
    driver, options, world = {
        "tif": ("GTiff", ["PROFILE=BASELINE", "TFW=YES"], None),
        "png": ("PNG", ["WORLDFILE=YES"], ".pgw"),
        "jpg": ("JPEG", ["WORLDFILE=YES"], ".jgw"),
        "img": ("HFA", ["USE_SPILL=YES"], None)}[kind]
    picked = folder / f"{stem}.{kind}"
    gdal.Translate(str(picked), gdal.Open(str(FIXTURES / "raster.tif")), format=driver, creationOptions=options)
    if world:
        os.rename(folder / f"{stem}.wld", folder / (stem + world))
    return picked


@pytest.mark.parametrize("route,body,kind,stem", [
    ("/conversion/raster-to-cog", {}, "tif", "image"),
    ("/conversion/raster-to-cog", {}, "png", "image"),
    ("/conversion/raster-to-cog", {}, "jpg", "image"),
    ("/conversion/raster-to-cog", {}, "img", "image"),
    ("/raster/run", {"tool": "hillshade"}, "png", "image"),
    # A name that leaves no room for the sidecars named after the whole name.
    ("/conversion/raster-to-cog", {}, "img", "t" * 250),
])
def test_a_raster_is_read_with_its_sidecars_as_gdal_reads_it(client, tmp_path, route, body, kind, stem):
    picked = sidecar_raster(tmp_path, kind, stem)
    saved = tmp_path / "saved" / "result.tif"
    saved.parent.mkdir()
    answer = client.post(route, json={"input_path": str(picked), "output_path": str(saved), **body})
    job = wait_for_job(client, "conversion", answer.json())
    assert job["status"] == "succeeded", job
    user, result = gdal.Open(str(picked)), gdal.Open(str(saved))
    assert user.GetGeoTransform() == (-40, 0.3125, 0, 40, 0, -0.3125) and user.GetSpatialRef() is not None
    assert result.GetGeoTransform() == pytest.approx(user.GetGeoTransform())
    assert result.GetSpatialRef().IsSame(user.GetSpatialRef())
    if route == "/conversion/raster-to-cog":
        assert [result.GetRasterBand(band).Checksum() for band in (1, 2, 3)] == \
            [user.GetRasterBand(band).Checksum() for band in (1, 2, 3)]


def test_a_broken_input_fails_the_job_with_a_reason(client, tmp_path):
    broken = tmp_path / "broken.geojson"
    broken.write_text("{ not geojson")
    job = convert(client, "vector-to-flatgeobuf", {"input_path": str(broken)})
    assert job["status"] == "failed" and "GDAL" in job["error"]
    assert client.get(f"/conversion/jobs/{job['id']}/files/preview.geojson").status_code == 404
    # The user's file by its name; never the server's copy of it, nor a Python class name.
    (tmp_path / "broken.tif").write_bytes(b"II*\0 not a tiff")
    answer = client.post("/raster/run", json={"tool": "hillshade", "input_path": str(tmp_path / "broken.tif")})
    raster = wait_for_job(client, "conversion", answer.json())
    for error in (job["error"], raster["error"]):
        assert "processing-jobs" not in error and "Error:" not in error, error
    assert "broken.tif" in raster["error"]


@pytest.fixture
def secrets(tmp_path):
    """A data-looking file inside a hidden folder, and links to it."""
    hidden = tmp_path / ".ssh"
    hidden.mkdir()
    secret = hidden / "keys.geojson"
    secret.write_text(json.dumps(PLACES))
    (tmp_path / "innocent.geojson").symlink_to(secret)
    return tmp_path


@pytest.mark.parametrize("body,detail", [
    ({}, "The input path is missing."),
    ({"input_path": "places.geojson"}, "The input path must be an absolute path."),
    ({"input_path": "//host/share/a.geojson"}, "The input path must be an absolute path."),
    ({"input_path": "{tmp}/../etc/a.geojson"}, 'The input path must not contain "..".'),
    ({"input_path": "{tmp}/a.geojson\0.png"}, "The input path contains a NUL character."),
    ({"input_path": "{tmp}/.ssh/keys.geojson"}, "The input path is hidden or inside a hidden folder."),
    ({"input_path": "{tmp}/innocent.geojson"}, "The input path is hidden or inside a hidden folder."),
    ({"input_path": "/etc/passwd"}, "The input path is in a system folder."),
    ({"input_path": "/proc/self/environ"}, "The input path is in a system folder."),
    ({"input_path": "{tmp}/notes.txt"}, "The input path is not a file kind this tool reads: notes.txt"),
    ({"input_path": "{tmp}/absent.geojson"}, "The input file does not exist: {tmp}/absent.geojson"),
    ({"input_path": ["{tmp}/a.geojson"]}, "The input path is missing."),
    ({"geojson": {"type": "Feature"}}, "The layer must be a GeoJSON FeatureCollection."),
    ({"geojson": PLACES, "output_path": "{tmp}/.config/out.gpkg"}, "The output path is hidden or inside a hidden folder."),
    ({"geojson": PLACES, "output_path": "{tmp}/out.fgb"}, 'The output path must end in ".gpkg".'),
    ({"geojson": PLACES, "output_path": "/etc/cron.d/x.gpkg"}, "The output path is in a system folder."),
])
def test_paths_a_request_may_not_name_are_refused_before_any_work(client, secrets, body, detail):
    text = json.dumps(body).replace("{tmp}", str(secrets))
    answer = client.post("/conversion/vector-to-geopackage", content=text, headers={"content-type": "application/json"})
    assert answer.status_code == 400, answer.text
    assert answer.json()["detail"] == detail.replace("{tmp}", str(secrets))


def test_a_link_swapped_in_after_the_check_is_not_followed(tmp_path, secrets):
    from quillmor_server.app import jobs, paths

    picked = tmp_path / "picked.geojson"
    picked.write_text(json.dumps(PLACES))
    checked = paths.check_input(str(picked), paths.VECTOR_EXTENSIONS)
    picked.unlink()
    picked.symlink_to(secrets / ".ssh" / "keys.geojson")
    with pytest.raises(paths.PathError):
        paths.copy_input(checked, jobs.Job("conversion"))
    folder = tmp_path / "folder"
    folder.mkdir()
    (folder / "a.geojson").write_text("{}")
    checked = paths.check_input(str(folder / "a.geojson"), paths.VECTOR_EXTENSIONS)
    shutil.rmtree(folder)
    folder.symlink_to(secrets / ".ssh")
    with pytest.raises(paths.PathError):
        paths.copy_input(checked, jobs.Job("conversion"))


def test_a_job_serves_only_its_own_published_files(client, tmp_path):
    job = convert(client, "vector-to-geopackage", {"geojson": PLACES, "name": "p"})
    other = convert(client, "vector-to-flatgeobuf", {"geojson": PLACES, "name": "q"})
    ok = client.get(f"/conversion/jobs/{job['id']}/files/p.gpkg")
    assert ok.status_code == 200 and ok.content[:15] == b"SQLite format 3"
    for name in ["q.fgb", "input", "layer.geojson", "..", "%2e%2e", "input%2Flayer.geojson", "p.gpkg%00",
                 "..%2F" + other["id"] + "%2Fq.fgb"]:
        assert client.get(f"/conversion/jobs/{job['id']}/files/{name}").status_code == 404, name
    assert client.get("/conversion/jobs/nope").status_code == 404
    assert client.get("/conversion/jobs/nope/files/p.gpkg").json() == {"detail": "No such conversion job."}


def wait_for_path(path: str, present: bool = True) -> bool:
    deadline = time.monotonic() + 60
    while os.path.exists(path) != present and time.monotonic() < deadline:
        time.sleep(0.02)
    return os.path.exists(path) == present


def half_then_wait(gate: str, job):
    """A job's work, run in a worker process: writes half a file, then waits
    for the test's gate file."""
    with open(job.path("part.gpkg"), "w") as out:
        out.write("half")
    job.publish("part.gpkg")
    open(gate + ".started", "w").close()
    assert wait_for_path(gate + ".release")
    job.report(0.5)
    return {"never": True}


def wait_then_succeed(gate: str, job):
    assert wait_for_path(gate)
    return {"done": True}


def fail_with_class_text(job):
    with open(job.path("part.fgb"), "w") as out:
        out.write("half")
    raise TypeError("got <class 'shapely.geometry.linestring.LineString'>")


def test_cancel_stops_a_running_job_and_leaves_no_files(client, tmp_path):
    from quillmor_server.app import jobs

    gate = str(tmp_path / "gate")
    job = jobs.start("conversion", functools.partial(half_then_wait, gate))
    assert wait_for_path(gate + ".started")
    assert client.get(f"/conversion/jobs/{job.id}").json()["status"] == "running"
    # The job answers "cancelled" at once; its worker stops at its next progress report.
    answer = client.post(f"/conversion/jobs/{job.id}/cancel").json()
    assert (answer["status"], answer["error"], answer["result"]) == ("cancelled", "The job was cancelled.", None)
    assert client.get(f"/conversion/jobs/{job.id}/files/part.gpkg").status_code == 404
    open(gate + ".release", "w").close()
    # Once the worker ends, the folder goes at once, not after the retention time.
    assert wait_for_path(job.folder, present=False)
    ended = client.get(f"/conversion/jobs/{job.id}").json()
    assert (ended["status"], ended["result"]) == ("cancelled", None)
    # A finished job stays as it ended.
    assert client.post(f"/conversion/jobs/{job.id}/cancel").json()["status"] == "cancelled"


def test_a_failed_job_leaves_no_folder_and_names_no_python_class(client):
    from quillmor_server.app import jobs

    job = jobs.start("conversion", fail_with_class_text)
    ended = wait_for_job(client, "conversion", job.answer())
    assert (ended["status"], ended["error"]) == ("failed", "got LineString")
    assert wait_for_path(job.folder, present=False)


def test_gdal_stops_at_its_next_progress_report_once_cancelled(tmp_path):
    from quillmor_server.app import conversion, jobs

    job = jobs.Job("conversion")
    job.cancel()
    source = gdal.OpenEx(str(FIXTURES / "places.geojson"), gdal.OF_VECTOR)
    with pytest.raises(jobs.Cancelled):
        conversion._translate(job, source, "places", str(tmp_path / "out.gpkg"), "GPKG", 0, 1)


def test_a_pending_job_cancelled_says_so(client, tmp_path):
    from quillmor_server.app import jobs, workers

    gate = str(tmp_path / "gate")
    busy = [jobs.start("conversion", functools.partial(wait_then_succeed, gate)) for _ in range(workers.JOB_WORKERS)]
    waiting = jobs.start("conversion", functools.partial(wait_then_succeed, gate))
    try:
        answer = client.post(f"/conversion/jobs/{waiting.id}/cancel").json()
        assert (answer["status"], answer["error"]) == ("cancelled", "The job was cancelled.")
    finally:
        open(gate, "w").close()
    assert all(wait_for_job(client, "conversion", job.answer())["status"] == "succeeded" for job in busy)
    assert wait_for_path(waiting.folder, present=False)
    assert client.get(f"/conversion/jobs/{waiting.id}").json()["status"] == "cancelled"


def test_job_folders_go_once_their_files_are_taken_after_retention_and_at_start(client, tmp_path, monkeypatch):
    from fastapi.testclient import TestClient

    from quillmor_server.app import jobs
    from quillmor_server.app.main import app

    # Taken: a raster tool's one file served in full.
    raster = client.post("/raster/run", json={"tool": "clip", "input_path": str(FIXTURES / "raster.tif"),
                                              "params": {"west": 0, "south": 0, "east": 20, "north": 10}})
    raster = wait_for_job(client, "conversion", raster.json())
    folder = os.path.join(jobs.runtime_dir(), "processing-jobs", raster["id"])
    assert os.listdir(folder) == [raster["result"]["output"]]  # the input went when the work ended
    assert client.get(f"/conversion/jobs/{raster['id']}/files/{raster['result']['output']}").status_code == 200
    assert not os.path.exists(folder)
    assert client.get(f"/conversion/jobs/{raster['id']}").status_code == 404

    # Kept for the retention time when not all its files are taken.
    job = convert(client, "vector-to-geopackage", {"geojson": PLACES, "name": "kept"})
    folder = os.path.join(jobs.runtime_dir(), "processing-jobs", job["id"])
    assert client.get(f"/conversion/jobs/{job['id']}").json()["status"] == "succeeded"
    monkeypatch.setattr(jobs, "RETENTION_SECONDS", 0)
    assert client.get(f"/conversion/jobs/{job['id']}").status_code == 404
    assert not os.path.exists(folder)

    # What an earlier run left is removed when the server starts.
    left = os.path.join(jobs.runtime_dir(), "processing-jobs", "0123abcd")
    os.makedirs(left)
    with TestClient(app):
        assert not os.path.exists(left)


def test_inputs_are_linked_not_copied_and_copies_need_room(tmp_path, monkeypatch):
    from quillmor_server.app import jobs, paths

    # A 1 GiB sparse file takes no time and no room: the job gets a link to it.
    big = tmp_path / "big.tif"
    with open(big, "wb") as out:
        out.truncate(1 << 30)
    job = jobs.Job("conversion")
    placed = paths.copy_input(paths.check_input(str(big), paths.RASTER_EXTENSIONS), job)
    assert os.stat(placed).st_ino == os.stat(big).st_ino
    # A real copy (for work that writes to it) is refused when the disk cannot hold it.
    monkeypatch.setattr(paths, "FREE_SPACE_KEPT", 1 << 62)
    with pytest.raises(paths.PathError, match="not enough free space"):
        paths.copy_input(str(big), jobs.Job("conversion"), link=False)


@pytest.mark.parametrize("target,note", [
    ("EPSG:32633", "GeoJSON is written in longitude and latitude (EPSG:4326), as RFC 7946 requires, not in the asked "
                   "EPSG:32633."),
    ("EPSG:4326", None),
])
def test_geojson_asked_in_another_system_says_it_was_written_in_longitude_and_latitude(client, tmp_path, target,
                                                                                       note):
    output = tmp_path / "places.geojson"
    job = convert(client, "vector-to-vector", {"geojson": PLACES, "output_path": str(output), "target_srs": target})
    assert job["status"] == "succeeded", job
    assert (job["result"]["crs"], job["result"].get("note")) == ("EPSG:4326", note)
    # As ogr2ogr's RFC 7946 output: longitude and latitude whatever was asked.
    written = json.loads(output.read_text())
    assert written["features"][0]["geometry"]["coordinates"] == pytest.approx([-9.14, 38.72])


@pytest.mark.parametrize("moment,action,status", [
    ("copying", "cancel", "cancelled"),
    ("copying", "kill", "failed"),
    ("rename 0", "cancel", "succeeded"),
    # Killed right after the claim, at each rename and before the old index goes: the save is finished.
    ("rename 0", "kill", "succeeded"),
    ("rename 1", "kill", "succeeded"),
    ("rename 2", "kill", "succeeded"),
    ("removals", "kill", "succeeded"),
    ("clean-up", "cancel", "succeeded"),
    ("clean-up", "kill", "succeeded"),
])
def test_a_job_that_saves_ends_as_the_files_on_disk_say(client, tmp_path, moment, action, status):
    import signal

    from held_work import SET, save_in_steps
    from quillmor_server.app import jobs

    gates, target = tmp_path / "gates", tmp_path / "data"
    gates.mkdir()
    target.mkdir()
    for name in SET + ["roads.qix"]:  # the old set's index describes the old contents only
        (target / name).write_bytes(b"old " + name.encode())
    job = jobs.start("conversion", functools.partial(save_in_steps, str(gates), str(target), moment))
    if moment == "copying":
        deadline = time.monotonic() + 60
        while not (held := [n for n in os.listdir(target) if n.startswith(f".{SET[-1]}.quillmor-")]):
            assert time.monotonic() < deadline, "the save never reached its last part"
            time.sleep(0.02)
        pid = int(re.search(r"quillmor-(\d+)", held[0]).group(1))
    else:
        assert wait_for_path(str(gates / moment))
        pid = int((gates / moment).read_text())
    if action == "cancel":
        # Refused once the save has claimed the job's end: the job ends as the save does.
        answer = client.post(f"/conversion/jobs/{job.id}/cancel").json()
        assert answer["status"] == ("cancelled" if status == "cancelled" else "running")
    else:
        os.kill(pid, signal.SIGKILL)
    (gates / "gate").touch()
    ended = wait_for_job(client, "conversion", job.answer())
    assert ended["status"] == status, ended
    if status != "succeeded":
        assert wait_for_path(job.folder, present=False)
    saved = b"new " if status == "succeeded" else b"old "
    # No temporary file left; the old index goes with the old set.
    assert sorted(os.listdir(target)) == sorted(SET + ([] if status == "succeeded" else ["roads.qix"]))
    assert {name: (target / name).read_bytes() for name in SET} == {name: saved + name.encode() for name in SET}
    if status == "succeeded":
        assert ended["result"] == {"saved": SET}
        assert client.get(f"/conversion/jobs/{job.id}/files/roads.shp").content == b"new roads.shp"


@pytest.fixture
def listener():
    """A loopback HTTP server that records every request it gets (and answers 404)."""
    import http.server
    import threading

    asked = []

    class Recorder(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            asked.append(self.path)
            self.send_error(404)

        do_HEAD = do_GET

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1], asked
    server.shutdown()
    thread.join()


VECTOR_VRT = ('<OGRVRTDataSource><OGRVRTLayer name="keys"><SrcDataSource>{source}</SrcDataSource>'
              '<SrcLayer>keys</SrcLayer></OGRVRTLayer></OGRVRTDataSource>')
RASTER_VRT = ('<VRTDataset rasterXSize="2" rasterYSize="2"><VRTRasterBand dataType="Byte" band="1"><SimpleSource>'
              '<SourceFilename relativeToVRT="0">{source}</SourceFilename><SourceBand>1</SourceBand></SimpleSource>'
              '</VRTRasterBand></VRTDataset>')
SIGNED = "/vsicurl/http://reader:pw-secret@127.0.0.1:{port}/keys.{kind}?X-Amz-Signature=SIG-secret&X-Amz-Security-Token=TOK-secret"


def text_table(path, source: str, using="USING VirtualText") -> None:
    """A SpatiaLite database with a layer and SpatiaLite's own virtual tables
    (its spatial index and the like), and, `using` a module, a table that
    SQLite reads from a text file."""
    database = gdal.GetDriverByName("SQLite").Create(str(path), 0, 0, 0, gdal.GDT_Unknown, options=["SPATIALITE=YES"])
    database.CreateLayer("places", geom_type=ogr.wkbPoint)
    if using:
        database.ExecuteSQL(f"CREATE VIRTUAL TABLE keys {using}('{source}', 'UTF-8', 1, POINT, DOUBLEQUOTE, ',')")
    database = None


def netcdf_with(storage: str):
    """A netCDF-4 (HDF5) file whose variable keeps its bytes in the file
    `source`: as external storage, as a virtual dataset of the HDF5 file
    it makes there, or behind a link into that file; or a file that holds
    its own data: a classic netCDF file, a netCDF-4 one with compressed
    chunks."""
    import h5py

    def make(path, source: str) -> None:
        if storage == "classic":
            gdal.Translate(str(path), gdal.Open(str(FIXTURES / "raster.tif")), format="netCDF", bandList=[1])
            return
        if storage == "inside":
            with h5py.File(path, "w") as made:
                made.create_dataset("data", data=[list(range(16))] * 4, dtype="u1", chunks=(2, 8), compression="gzip")
            return
        if storage != "external":
            with h5py.File(source, "w") as hidden:
                hidden.create_dataset("data", data=[list(b"KEY-secret")])
        with h5py.File(path, "w", libver="latest") as made:
            if storage == "external":
                made.create_dataset("data", shape=(1, os.path.getsize(source)), dtype="u1",
                                    external=[(source, 0, os.path.getsize(source))])
            elif storage == "virtual":
                layout = h5py.VirtualLayout(shape=(1, 10), dtype="u1")
                layout[:] = h5py.VirtualSource(source, "data", shape=(1, 10))
                made.create_virtual_dataset("data", layout)
            else:
                made["data"] = h5py.ExternalLink(source, "/data")

    return make


def remote_schema_gml(path, source: str) -> None:
    """A GML file whose application schema is a WFS DescribeFeatureType address."""
    path.write_text(
        '<?xml version="1.0"?><wfs:FeatureCollection xmlns:wfs="http://www.opengis.net/wfs" '
        'xmlns:gml="http://www.opengis.net/gml" xmlns:ms="http://mapserver.gis.umn.edu/mapserver" '
        'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
        f'xsi:schemaLocation="http://mapserver.gis.umn.edu/mapserver {source.replace("&", "&amp;")}">'
        '<gml:featureMember><ms:places><ms:msGeometry><gml:Point srsName="EPSG:4326"><gml:coordinates>1,2'
        '</gml:coordinates></gml:Point></ms:msGeometry><ms:name>A</ms:name></ms:places></gml:featureMember>'
        '</wfs:FeatureCollection>')


def crs_link_geojson(path, source: str) -> None:
    """A GeoJSON layer whose coordinate system is a link to an address."""
    path.write_text(json.dumps({**PLACES, "crs": {"type": "link", "properties": {"href": source, "type": "ogcwkt"}}}))


def climbing(source: str) -> str:
    """`source` named from any folder: climbing to the root, then down."""
    return "../" * 40 + source.lstrip("/")


def erdas(path, value: int) -> None:
    """A 4 x 4 ERDAS file that keeps its pixels (all `value`) in a spill file beside it."""
    grid = gdal.GetDriverByName("MEM").Create("", 4, 4, 1, gdal.GDT_Byte)
    grid.SetGeoTransform((10, 1, 0, 50, 0, -1))
    grid.GetRasterBand(1).Fill(value)
    gdal.GetDriverByName("HFA").CreateCopy(str(path), grid, options=["USE_SPILL=YES"])


# A name long enough for its spill file's name to be replaced by a path that climbs to the root.
SPILLED = "s" * 200 + ".img"


def spilled_elsewhere(path, source: str) -> None:
    """An ERDAS file whose spill file is `source`, named by a relative path
    (a hidden ERDAS file's spill file made here, or a credentials file)."""
    erdas(path, 1)
    if source.endswith("keys.ige"):
        erdas(source[:-len(".ige")] + ".img", 200)
    elif source.endswith("credentials"):
        with open(source, "w", encoding="utf-8") as credentials:
            credentials.write("[default]\naws_secret_access_key = KEY-secret\n")
    own, named = (path.stem + ".ige").encode(), climbing(source).encode()
    data = path.read_bytes()
    assert data.count(own) == 1 and len(named) <= len(own)
    path.write_bytes(data.replace(own, named.ljust(len(own), b"\0")))


def seamless_table(path, source: str) -> None:
    """A MapInfo seamless table whose one row names the table `source` (made
    here from the hidden GeoJSON layer beside it) by a relative path."""
    gdal.VectorTranslate(source, source[:-len(".tab")] + ".geojson", format="MapInfo File")
    square = {"type": "Polygon", "coordinates": [[[0, 0], [3, 0], [3, 3], [0, 3], [0, 0]]]}
    index = {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"Table": climbing(source), "Description": "part"}, "geometry": square}]}
    gdal.VectorTranslate(str(path), json.dumps(index), format="MapInfo File")
    with open(path, "a", encoding="utf-8") as header:
        header.write('begin_metadata\n"\\IsSeamless" = "TRUE"\nend_metadata\n')


def png_with(sidecar: str):
    """A PNG whose sidecar names the raster `source`: GDAL's metadata naming
    it as the overviews, or overviews that are a VRT of it."""
    def make(path, source: str) -> None:
        gdal.Translate(str(path), gdal.Open(str(FIXTURES / "raster.tif")), format="PNG")
        if sidecar == ".aux.xml":
            text = ('<PAMDataset><Metadata domain="OVERVIEWS"><MDI key="OVERVIEW_FILE">{source}</MDI></Metadata>'
                    '</PAMDataset>')
        else:
            text = RASTER_VRT
        with open(str(path) + sidecar, "w", encoding="utf-8") as out:
            out.write(text.format(source=source))

    return make


DESCRIBE = "http://127.0.0.1:{port}/wfs?SERVICE=WFS&VERSION=1.0.0&REQUEST=DescribeFeatureType&TYPENAME=ms:places"
OTHER_FILES = "layer.sqlite has a table that reads other files, which the server does not open."
KEYS = {"input_layer": "keys"}
SPILL_ELSEWHERE = f"{SPILLED} reads other files, which the server does not open."


# Each input is refused (a text the error holds) or read (None) without any
# file outside it or any address being read.
@pytest.mark.parametrize("route,name,vrt,source,body,said", [
    ("/conversion/vector-to-geopackage", "layer.geojson", VECTOR_VRT, "{tmp}/.aws/keys.geojson", {}, "not recognized"),
    ("/conversion/vector-to-geopackage", "layer.geojson", VECTOR_VRT, SIGNED, {}, "not recognized"),
    ("/conversion/vector-layers", "layer.json", VECTOR_VRT, SIGNED, {}, "not recognized"),
    ("/vector/write", "layer.geojson", VECTOR_VRT, "{tmp}/.aws/keys.geojson", {}, "not recognized"),
    ("/conversion/raster-to-cog", "image.tif", RASTER_VRT, "{tmp}/.aws/keys.tif", {}, "not recognized"),
    ("/raster/run", "image.tif", RASTER_VRT, SIGNED, {"tool": "hillshade"}, "not recognized"),
    ("/conversion/vector-to-geopackage", "layer.sqlite", text_table, "{tmp}/.aws/keys.csv", KEYS, OTHER_FILES),
    # SQLite takes the module's name after a comment, in quotes or in brackets.
    ("/conversion/vector-to-geopackage", "layer.sqlite", functools.partial(text_table, using="USING/**/VirtualText"),
     "{tmp}/.aws/keys.csv", KEYS, OTHER_FILES),
    ("/conversion/vector-layers", "layer.sqlite", functools.partial(text_table, using='USING"VirtualText"'),
     "{tmp}/.aws/keys.csv", {}, OTHER_FILES),
    ("/conversion/vector-to-geopackage", "layer.sqlite", functools.partial(text_table, using="USING[VirtualText]"),
     "{tmp}/.aws/keys.csv", KEYS, OTHER_FILES),
    ("/vector/write", "layer.sqlite", functools.partial(text_table, using="USING--x\nVirtualText"),
     "{tmp}/.aws/keys.csv", {"layer": "keys"}, OTHER_FILES),
    ("/conversion/raster-to-cog", "grid.nc", netcdf_with("external"), "{tmp}/.aws/keys.csv", {},
     "grid.nc has a variable stored in other files, which the server does not open."),
    ("/raster/run", "grid.nc", netcdf_with("external"), "{tmp}/.aws/keys.csv", {"tool": "hillshade"},
     "grid.nc has a variable stored in other files"),
    ("/conversion/raster-to-cog", "grid.nc", netcdf_with("virtual"), "{tmp}/.aws/keys.h5", {},
     "grid.nc has a variable stored in other files"),
    ("/conversion/raster-to-cog", "grid.nc", netcdf_with("link"), "{tmp}/.aws/keys.h5", {},
     "grid.nc has a link stored in other files"),
    # The same refusal whether or not the named file exists.
    ("/conversion/raster-to-cog", SPILLED, spilled_elsewhere, "{tmp}/.aws/keys.ige", {}, SPILL_ELSEWHERE),
    ("/raster/run", SPILLED, spilled_elsewhere, "{tmp}/.aws/keys.ige", {"tool": "hillshade"}, SPILL_ELSEWHERE),
    ("/conversion/raster-to-cog", SPILLED, spilled_elsewhere, "{tmp}/.aws/credentials", {}, SPILL_ELSEWHERE),
    ("/conversion/raster-to-cog", SPILLED, spilled_elsewhere, "{tmp}/.aws/missing.ige", {}, SPILL_ELSEWHERE),
    ("/conversion/vector-layers", "index.tab", seamless_table, "{tmp}/.aws/keys.tab", {},
     "index.tab reads other files, which the server does not open."),
    ("/conversion/vector-to-geopackage", "index.tab", seamless_table, "{tmp}/.aws/keys.tab", {},
     "index.tab reads other files"),
    ("/conversion/raster-to-cog", "image.png", png_with(".aux.xml"), "{tmp}/.aws/keys.tif", {},
     "image.png reads other files, which the server does not open."),
    ("/raster/run", "image.png", png_with(".ovr"), "{tmp}/.aws/keys.tif", {"tool": "hillshade"},
     "image.png has a sidecar file image.png.ovr that is not a GeoTIFF, which the server does not open."),
    ("/conversion/vector-to-geopackage", "layer.sqlite", functools.partial(text_table, using=None), "", {}, None),
    ("/conversion/raster-to-cog", "grid.nc", netcdf_with("classic"), "", {}, None),
    ("/raster/run", "grid.nc", netcdf_with("inside"), "", {"tool": "hillshade"}, None),
    ("/conversion/vector-to-flatgeobuf", "layer.gml", remote_schema_gml, DESCRIBE, {}, None),
    ("/conversion/vector-layers", "layer.geojson", crs_link_geojson, "http://127.0.0.1:{port}/crs", {}, None),
    ("/conversion/vector-to-flatgeobuf", "layer.geojson", crs_link_geojson, "http://127.0.0.1:{port}/crs", {}, None),
])
def test_an_input_whose_content_names_other_files_reaches_none_of_them(client, tmp_path, listener, route, name, vrt,
                                                                      source, body, said):
    port, asked = listener
    (tmp_path / ".aws").mkdir()
    secret = {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"key": "KEY-secret"}, "geometry": {"type": "Point", "coordinates": [1, 2]}}]}
    (tmp_path / ".aws" / "keys.geojson").write_text(json.dumps(secret))
    (tmp_path / ".aws" / "keys.csv").write_text("name,key\nreader,KEY-secret\n")
    gdal.Translate(str(tmp_path / ".aws" / "keys.tif"), gdal.Open(str(FIXTURES / "raster.tif")))
    source = source.format(tmp=tmp_path, port=port, kind=name.rsplit(".", 1)[1])
    if callable(vrt):
        vrt(tmp_path / name, source)
    else:
        (tmp_path / name).write_text(vrt.format(source=source.replace("&", "&amp;")))
    before = (tmp_path / name).read_bytes()
    if route == "/vector/write":
        answer = client.post(route, json={"path": str(tmp_path / name), "geojson": PLACES, **body})
        status, error = answer.status_code, answer.json()["detail"]
        assert status == 400
        shown = error
    else:
        job = wait_for_job(client, "conversion", client.post(route, json={"input_path": str(tmp_path / name),
                                                                          **body}).json())
        status, error = job["status"], job["error"] or ""
        assert status == ("failed" if said else "succeeded"), job
        shown = error + json.dumps(job["result"])
    assert (said or "") in error and (tmp_path / name).read_bytes() == before
    assert asked == []
    assert not re.search(r"secret|KEY-", shown), shown


@pytest.mark.parametrize("said,shown", [
    ("HTTP error on /vsicurl/https://u:pw@bucket.s3.amazonaws.com/a/b.tif?X-Amz-Signature=S&X-Amz-Security-Token=T",
     "HTTP error on /vsicurl/https://bucket.s3.amazonaws.com/a/b.tif"),
    ("`/vsicurl?list_dir=no&url=https%3A%2F%2Fh%2Fx%3Fsig%3DS' cannot be read", "`/vsicurl' cannot be read"),
    ("see http://host:8080/path#token=T.", "see http://host:8080/path"),
    ("ftp://a@b@host", "ftp://host"),
    ("no address in C:/data?x", "no address in C:/data?x"),
])
def test_a_failure_shows_addresses_without_user_query_or_fragment(said, shown):
    from quillmor_server.app import jobs

    assert jobs.plain_text(RuntimeError(said)) == shown
