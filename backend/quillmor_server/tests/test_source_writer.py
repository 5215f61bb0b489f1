"""Edits saved back to the layer's source file in its own format."""
import json
import os
import shutil

import pytest
from osgeo import gdal

from conftest import FIXTURES

PLACES = json.loads((FIXTURES / "places.geojson").read_text())


def points(*named):
    return {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"name": name}, "geometry": {"type": "Point", "coordinates": [x, y]}}
        for name, x, y in named]}


def features_of(path, layer=None):
    dataset = gdal.OpenEx(str(path), gdal.OF_VECTOR)
    source = dataset.GetLayerByName(layer) if layer else dataset.GetLayer(0)
    return [(f.GetField("name"), round(f.GetGeometryRef().GetX(), 6), round(f.GetGeometryRef().GetY(), 6))
            for f in source]


def test_a_shapefile_keeps_its_coordinate_system_and_loses_its_stale_index(client, tmp_path):
    for part in ("shp", "shx", "dbf", "prj"):
        shutil.copy(FIXTURES / f"towns.{part}", tmp_path)
    gdal.VectorTranslate(str(tmp_path / "mercator.shp"), str(tmp_path / "towns.shp"), dstSRS="EPSG:3857",
                         reproject=True)
    (tmp_path / "mercator.qix").write_bytes(b"old index")
    answer = client.post("/vector/write", json={"path": str(tmp_path / "mercator.shp"),
                                                "geojson": points(("Ålesund", 6.15, 62.47), ("Quay", 0, 0))})
    assert answer.status_code == 200, answer.text
    assert answer.json() == {"feature_count": 2}
    dataset = gdal.OpenEx(str(tmp_path / "mercator.shp"), gdal.OF_VECTOR)
    assert dataset.GetLayer(0).GetSpatialRef().GetAuthorityCode(None) == "3857"
    saved = features_of(tmp_path / "mercator.shp")
    assert saved[0][0] == "Ålesund" and saved[0][1] == pytest.approx(684_615, abs=1)
    assert not (tmp_path / "mercator.qix").exists()
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("mercator")) == [
        "mercator.cpg", "mercator.dbf", "mercator.prj", "mercator.shp", "mercator.shx"]


def test_a_geopackage_layer_is_replaced_and_its_other_layers_stay(client, tmp_path):
    package = tmp_path / "two.gpkg"
    gdal.VectorTranslate(str(package), str(FIXTURES / "towns.shp"), format="GPKG", layerName="towns")
    gdal.VectorTranslate(str(package), str(FIXTURES / "places.geojson"), format="GPKG", accessMode="update",
                         layerName="places")
    body = {"path": str(package), "geojson": points(("Only", 1, 2))}
    refused = client.post("/vector/write", json=body)
    assert refused.status_code == 400 and "several layers" in refused.json()["detail"]
    answer = client.post("/vector/write", json={**body, "layer": "towns"})
    assert answer.json() == {"feature_count": 1}
    assert features_of(package, "towns") == [("Only", 1, 2)]
    assert gdal.OpenEx(str(package)).GetLayerByName("places").GetFeatureCount() == 3


@pytest.mark.parametrize("name,detail", [
    ("notes.txt", "Edits cannot be saved to this kind of file: notes.txt"),
    (".hidden/a.fgb", "The input path is hidden or inside a hidden folder."),
    ("missing.fgb", "The input file does not exist: {tmp}/missing.fgb"),
])
def test_files_that_cannot_take_the_edits_are_refused(client, tmp_path, name, detail):
    (tmp_path / ".hidden").mkdir()
    (tmp_path / ".hidden" / "a.fgb").write_bytes(b"")
    (tmp_path / "notes.txt").write_text("x")
    answer = client.post("/vector/write", json={"path": f"{tmp_path}/{name}", "geojson": points(("a", 0, 0))})
    assert (answer.status_code, answer.json()["detail"]) == (400, detail.replace("{tmp}", str(tmp_path)))


def test_features_the_format_cannot_hold_leave_the_file_as_it_was(client, tmp_path):
    for part in ("shp", "shx", "dbf", "prj"):
        shutil.copy(FIXTURES / f"towns.{part}", tmp_path)
    before = (tmp_path / "towns.shp").read_bytes()
    answer = client.post("/vector/write", json={"path": str(tmp_path / "towns.shp"), "geojson": PLACES})
    assert answer.status_code == 400 and "GDAL could not write the edits" in answer.json()["detail"]
    assert (tmp_path / "towns.shp").read_bytes() == before


def test_a_sparse_geopackage_is_saved_at_once_and_stays_sparse(client, tmp_path):
    # 2 GiB long, of which a few hundred kilobytes are data: the rest is a hole.
    package = tmp_path / "sparse.gpkg"
    gdal.VectorTranslate(str(package), str(FIXTURES / "towns.shp"), format="GPKG", layerName="towns")
    os.truncate(package, 2 << 30)
    held = os.stat(package).st_blocks * 512
    assert held < 16 << 20
    answer = client.post("/vector/write", json={"path": str(package), "geojson": points(("Only", 1, 2))})
    assert answer.status_code == 200, answer.text
    assert answer.json() == {"feature_count": 1}
    assert features_of(package) == [("Only", 1, 2)]
    saved = os.stat(package)
    assert saved.st_size == 2 << 30
    assert saved.st_blocks * 512 < held + (16 << 20)


def test_a_sparse_copy_keeps_data_and_holes(tmp_path):
    from quillmor_server.app import paths

    # Data at the start, in the middle and at the end, with holes and a run of written zeros between.
    source = tmp_path / "source.bin"
    with open(source, "wb") as out:
        out.write(b"head")
        out.seek(3 << 20)
        out.write(bytes(2 << 20) + b"middle")
        out.seek((9 << 20) - 3)
        out.write(b"end")
    target = tmp_path / "target.bin"
    with open(source, "rb") as given, open(target, "wb") as made:
        paths.copy_sparse(given.fileno(), made.fileno(), os.fstat(given.fileno()).st_size)
    assert target.read_bytes() == source.read_bytes()
    assert os.stat(target).st_blocks * 512 <= os.stat(source).st_blocks * 512


def _temporaries_of(folder, name):
    return [entry for entry in os.listdir(folder) if entry.startswith(f".{name}.quillmor-")]


def _save_in_pool(sources, folder, names):
    from quillmor_server.app import workers

    return workers.JOBS.submit(paths_module().save_files, sources, folder, names)


def _save_outside_the_pools(sources, folder, names):
    """A save in a process the server does not watch: its leftovers go at the server's next start."""
    import multiprocessing

    process = multiprocessing.get_context("fork").Process(target=paths_module().save_files,
                                                          args=(sources, folder, names))
    process.start()
    return process


def paths_module():
    from quillmor_server.app import paths

    return paths


OLD_SET = ["roads.shp", "roads.shx", "roads.dbf"]


def killed_in_last_part(tmp_path, start):
    """A save of a new OLD_SET over the one in tmp_path/"data", started by
    `start`, killed while it waits for its last part: (the data folder,
    what `start` answered, the killed process id)."""
    import re
    import signal
    import time

    folder, written = tmp_path / "data", tmp_path / "written"
    folder.mkdir()
    written.mkdir()
    for name in OLD_SET:
        (folder / name).write_bytes(b"old " + name.encode())
    (written / "roads.shp").write_bytes(b"new shp")
    (written / "roads.shx").write_bytes(b"new shx")
    # The last part never comes: the save stalls there until it is killed.
    os.mkfifo(written / "roads.dbf")
    started = start([str(written / name) for name in OLD_SET], str(folder), OLD_SET)
    deadline = time.monotonic() + 30
    while not _temporaries_of(folder, "roads.dbf"):
        assert time.monotonic() < deadline, "the save never reached its last part"
        time.sleep(0.02)
    pid = int(re.search(r"quillmor-(\d+)", _temporaries_of(folder, "roads.dbf")[0]).group(1))
    os.kill(pid, signal.SIGKILL)
    return folder, started, pid


@pytest.mark.parametrize("start", [_save_in_pool, _save_outside_the_pools])
def test_a_multi_file_save_killed_between_parts_leaves_the_old_set_and_no_temporary(client, tmp_path, start):
    from fastapi.testclient import TestClient

    from quillmor_server.app.main import app

    folder, started, _ = killed_in_last_part(tmp_path, start)
    names = OLD_SET
    if hasattr(started, "join"):
        started.join()
        with TestClient(app):  # the server's next start
            pass
    else:
        with pytest.raises(Exception):  # the worker died
            started.result(timeout=30)
    assert sorted(os.listdir(folder)) == sorted(names)
    assert all((folder / name).read_bytes() == b"old " + name.encode() for name in names)


def test_a_mapinfo_table_takes_the_edits_with_its_whole_file_set(client, tmp_path):
    from quillmor_server.app import jobs

    table = tmp_path / "towns.tab"
    gdal.VectorTranslate(str(table), str(FIXTURES / "towns.shp"), format="MapInfo File")
    answer = client.post("/vector/write", json={"path": str(table), "geojson": points(("Ålesund", 6.15, 62.47))})
    assert answer.status_code == 200, answer.text
    assert answer.json() == {"feature_count": 1}
    assert features_of(table) == [("Ålesund", 6.15, 62.47)]
    assert sorted(os.listdir(tmp_path)) == ["towns.dat", "towns.id", "towns.map", "towns.tab"]
    # A table without its data file is refused in words that name the user's file, not the server's copies.
    os.unlink(tmp_path / "towns.dat")
    refused = client.post("/vector/write", json={"path": str(table), "geojson": points(("Quay", 0, 0))})
    assert refused.status_code == 400
    assert str(table) in refused.json()["detail"] and jobs.runtime_dir() not in refused.json()["detail"]


# CSV tables in the three usual shapes: the text of the file, its .csvt, the
# features as the page reads them (the coordinate columns are not
# attributes), and the text the edits must give: the first point moved to
# (11.5, 60.25), the second feature renamed.
CSV_SHAPES = {
    "lon and lat columns": (
        "name,lon,lat,pop\nOslo,10.75,59.91,700000\nBergen,5.32,60.39,285000\n", None,
        [{"name": "Oslo", "pop": "700000"}, {"name": "Bergen", "pop": "285000"}], ("lon", "lat"),
        "name,lon,lat,pop\nOslo,11.5,60.25,700000\nBergen West,5.32,60.39,285000\n"),
    "a WKT column": (
        'id,WKT,name\n1,"POINT (10.75 59.91)",Oslo\n2,"POINT (5.32 60.39)",Bergen\n', None,
        [{"id": "1", "name": "Oslo"}, {"id": "2", "name": "Bergen"}], ("WKT",),
        'id,WKT,name\n1,"POINT (11.5 60.25)",Oslo\n2,"POINT (5.32 60.39)",Bergen West\n'),
    "X and Y typed by a .csvt": (
        "name;X;Y;pop\r\nOslo;10.75;59.91;700000\r\nBergen;5.32;60.39;285000\r\n", '"String","Real","Real","Integer"',
        [{"name": "Oslo", "pop": 700000}, {"name": "Bergen", "pop": 285000}], ("X", "Y"),
        "name;X;Y;pop\r\nOslo;11.5;60.25;700000\r\nBergen West;5.32;60.39;285000\r\n"),
}
OLD_POSITIONS = [(10.75, 59.91), (5.32, 60.39)]


def edited(properties, positions=((11.5, 60.25), (5.32, 60.39))):
    features = []
    for number, (attributes, (x, y)) in enumerate(zip(properties, positions)):
        renamed = {**attributes, "name": "Bergen West"} if number == 1 else attributes
        features.append({"type": "Feature", "properties": renamed, "geometry": {"type": "Point", "coordinates": [x, y]}})
    return {"type": "FeatureCollection", "features": features}


def fields_of(path, **options):
    dataset = gdal.OpenEx(str(path), gdal.OF_VECTOR, open_options=[f"{k}={v}" for k, v in options.items()])
    layer = dataset.GetLayer(0)
    definition = layer.GetLayerDefn()
    fields = [(definition.GetFieldDefn(i).GetName(), definition.GetFieldDefn(i).GetTypeName())
              for i in range(definition.GetFieldCount())]
    rows = [({name: feature.GetField(name) for name, _ in fields},
             feature.GetGeometryRef().ExportToIsoWkt() if feature.GetGeometryRef() else None) for feature in layer]
    return fields, rows


@pytest.mark.parametrize("kept", [False, True], ids=["as the page reads it", "coordinates kept as attributes"])
@pytest.mark.parametrize("shape", list(CSV_SHAPES))
def test_a_csv_table_keeps_its_columns_and_takes_the_new_positions(client, tmp_path, shape, kept):
    text, types, properties, coordinates, expected = CSV_SHAPES[shape]
    table = tmp_path / "harbour.csv"
    table.write_bytes(text.encode())
    if types:
        (tmp_path / "harbour.csvt").write_text(types)
    # Called directly, the features may still carry the old coordinates as attributes: the geometry wins.
    if kept:
        properties = [{**attributes, **dict(zip(coordinates, [str(v) for v in position] if len(coordinates) == 2
                                                else [f"POINT ({position[0]} {position[1]})"]))}
                      for attributes, position in zip(properties, OLD_POSITIONS)]
    before, _ = fields_of(table, X_POSSIBLE_NAMES="lon,X", Y_POSSIBLE_NAMES="lat,Y")
    answer = client.post("/vector/write", json={"path": str(table), "geojson": edited(properties)})
    assert answer.status_code == 200, answer.text
    assert answer.json() == {"feature_count": 2}
    assert table.read_bytes().decode() == expected
    if types:
        assert (tmp_path / "harbour.csvt").read_text() == types
    # GDAL reads the same columns, of the same types, the new position and the new name.
    after, rows = fields_of(table, X_POSSIBLE_NAMES="lon,X", Y_POSSIBLE_NAMES="lat,Y")
    assert after == before
    assert [wkt for _, wkt in rows] == ["POINT (11.5 60.25)", "POINT (5.32 60.39)"]
    assert rows[1][0]["name"] == "Bergen West"
    assert sorted(os.listdir(tmp_path)) == sorted(["harbour.csv"] + (["harbour.csvt"] if types else []))


def test_a_gml_file_takes_the_edits_without_a_field_from_the_feature_ids(client, tmp_path):
    document = tmp_path / "towns.gml"
    gdal.VectorTranslate(str(document), str(FIXTURES / "towns.shp"), format="GML")
    before, rows = fields_of(document)
    # As the page reads a GML file: each feature's gml:id is its id, not an attribute.
    features = [{"type": "Feature", "id": f"towns.{number}", "properties": {"name": name},
                 "geometry": {"type": "Point", "coordinates": [x, y]}}
                for number, (name, x, y) in enumerate([("Lisbon", -8.5, 39.25), ("Cape Town West", 18.42, -33.92)])]
    answer = client.post("/vector/write", json={"path": str(document),
                                                "geojson": {"type": "FeatureCollection", "features": features}})
    assert answer.status_code == 200, answer.text
    after, rows = fields_of(document)
    assert after == before
    assert [(row["name"], wkt) for row, wkt in rows] == [("Lisbon", "POINT (-8.5 39.25)"),
                                                          ("Cape Town West", "POINT (18.42 -33.92)")]
    assert "<ogr:id>" not in document.read_text()


@pytest.mark.parametrize("text,feature,detail", [
    ("name,lon,lat\nQuay,1,2\n", {"properties": {"name": "Quay"}, "geometry": {"type": "LineString",
                                                                               "coordinates": [[0, 0], [1, 1]]}},
     'The CSV file keeps positions in its "lon" and "lat" columns, which hold points only, and feature 1 is a '
     "LineString; the edits were not saved."),
    ("name,lon,lat\nQuay,1,2\n", {"properties": {"name": "Quay", "depth": 4}, "geometry": None},
     'The CSV file has no column "depth", which the edited features have; the edits were not saved.'),
    ("name,depth\nQuay,4\n", {"properties": {"name": "Quay"}, "geometry": {"type": "Point", "coordinates": [1, 2]}},
     "The CSV file has no columns for the features' positions (longitude and latitude, or well-known text); the "
     "edits were not saved."),
    # A NaN the request spells as such is no position, as the page's null is not.
    ("name,lon,lat\nQuay,1,2\n", {"properties": {"name": "Quay"}, "geometry": {"type": "Point",
                                                                               "coordinates": [float("nan"), 2]}},
     "Feature 1 has a point without a position; the edits were not saved."),
    ("name,lon,lat\nQuay,1,2\n", {"properties": {"name": "Quay"}, "geometry": {"type": "Point",
                                                                               "coordinates": [None, None]}},
     "Feature 1 has a point without a position; the edits were not saved."),
    ("name,WKT\nQuay,POINT (1 2)\n", {"properties": {"name": "Quay"}, "geometry": {"type": "Point",
                                                                                  "coordinates": [1, float("nan")]}},
     "Feature 1 has a geometry that cannot be written as well-known text (a coordinate that is not a number); the "
     "edits were not saved."),
    ("name,lon,lat\nQuay,1,2\n", {"properties": {"name": "Quay"}, "geometry": None, "records": [{"record": 5}]},
     "The line named for feature 1 is not a line and its changes; the edits were not saved."),
    ("name,lon,lat\nQuay,1,2\n", {"properties": {"name": "Quay"}, "geometry": None, "records": ["Quay,1,2"]},
     "The line named for feature 1 is not a line and its changes; the edits were not saved."),
    ("name,lon,lat\nQuay,1,2\n", {"properties": {"name": "Quay"}, "geometry": None,
                                  "records": [{"record": "Quay,1,2", "changed": [1]}]},
     "The line named for feature 1 is not a line and its changes; the edits were not saved."),
    ("name,lon,lat\nQuay,1,2\n", {"properties": {"name": "Quay"}, "geometry": None, "records": []},
     "The edits name lines for 0 features but hold 1; the edits were not saved."),
])
def test_a_csv_table_the_edits_do_not_fit_is_left_as_it_was(client, tmp_path, text, feature, detail):
    table = tmp_path / "harbour.csv"
    table.write_text(text)
    records = feature.pop("records", None)
    answer = client.post("/vector/write", json={"path": str(table), "geojson": {
        "type": "FeatureCollection", "features": [{"type": "Feature", **feature}]},
        **({"records": records} if records is not None else {})})
    assert (answer.status_code, answer.json()["detail"]) == (400, detail)
    assert table.read_text() == text


def _held_pid(gates, moment) -> int:
    import time

    deadline = time.monotonic() + 60
    while not (gates / moment).exists():
        assert time.monotonic() < deadline, f"the save never reached {moment}"
        time.sleep(0.02)
    return int((gates / moment).read_text())


def _work_folders() -> list:
    from quillmor_server.app import jobs

    folder = os.path.join(jobs.runtime_dir(), "processing-jobs")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def _ogrinfo_count(path) -> int:
    import re
    import subprocess

    said = subprocess.run(["ogrinfo", "-ro", "-so", "-al", str(path)], capture_output=True, text=True, check=True)
    return int(re.search(r"Feature Count: (\d+)", said.stdout).group(1))


NEW_SETS = {"shp": ["towns.cpg", "towns.dbf", "towns.prj", "towns.shp", "towns.shx"],
            "tab": ["towns.dat", "towns.id", "towns.map", "towns.tab"]}


@pytest.mark.parametrize("kind,moment,action", [
    # Killed right after the claim, at each rename, and before the old index goes.
    *[("shp", f"rename {index}", "kill") for index in range(5)],
    ("shp", "removals", "kill"),
    *[("tab", f"rename {index}", "kill") for index in range(4)],
    # The server's own stop ends the worker once the renames it holds off are done.
    ("tab", "rename 1", "stop"),
])
def test_a_write_whose_worker_ends_during_its_save_answers_what_is_on_disk(client, tmp_path, monkeypatch, kind,
                                                                          moment, action):
    import functools
    import signal
    import threading

    from held_work import write_held
    from quillmor_server.app import source_writer, workers

    gates, data = tmp_path / "gates", tmp_path / "data"
    gates.mkdir()
    data.mkdir()
    path = data / f"towns.{kind}"
    gdal.VectorTranslate(str(path), str(FIXTURES / "towns.shp"),
                         format={"shp": "ESRI Shapefile", "tab": "MapInfo File"}[kind])
    if kind == "shp":
        (data / "towns.qix").write_bytes(b"old index")
    folders = _work_folders()
    monkeypatch.setattr(source_writer, "answer_bytes", functools.partial(write_held, str(gates), moment))
    edits = points(("Ålesund", 6.15, 62.47), ("Quay", 0, 0))
    answers = []
    writing = threading.Thread(target=lambda: answers.append(
        client.post("/vector/write", json={"path": str(path), "geojson": edits})))
    writing.start()
    pid = _held_pid(gates, moment)
    if action == "kill":
        os.kill(pid, signal.SIGKILL)
    else:
        workers.REQUESTS.shutdown()
        (gates / "gate").touch()
    writing.join(60)
    assert (answers[0].status_code, answers[0].json()) == (200, {"feature_count": 2})
    assert sorted(os.listdir(data)) == NEW_SETS[kind]  # one whole new set: no old part, index or temporary
    assert features_of(path) == [("Ålesund", 6.15, 62.47), ("Quay", 0, 0)]
    assert _ogrinfo_count(path) == 2
    assert _work_folders() == folders  # the copy of the data and the edits went with the worker


def killed_after_claim(tmp_path, old_names):
    """A save of a new SET over `old_names` in tmp_path/"data", killed right
    after its claim: (the data folder, the save's task)."""
    import multiprocessing
    import signal

    from held_work import SET, save_held
    from quillmor_server.app import jobs

    gates, data, written = tmp_path / "gates", tmp_path / "data", tmp_path / "written"
    for folder in (gates, data, written):
        folder.mkdir()
    for name in old_names:
        (data / name).write_bytes(b"old " + name.encode())
    for name in SET:
        (written / name).write_bytes(b"new " + name.encode())
    task = jobs.private_task()  # its claim is kept where the server's jobs keep theirs
    os.makedirs(task.folder)
    # A process the server does not watch: only its next start sees what the save left.
    saving = multiprocessing.get_context("fork").Process(
        target=save_held, args=(str(gates), "rename 1", [str(written / n) for n in SET], str(data), SET, task))
    saving.start()
    os.kill(_held_pid(gates, "rename 1"), signal.SIGKILL)
    saving.join()
    return data, task


def test_a_save_killed_after_its_claim_is_finished_at_the_next_start(tmp_path):
    from fastapi.testclient import TestClient

    from held_work import SET
    from quillmor_server.app.main import app

    data, task = killed_after_claim(tmp_path, SET + ["roads.qix"])
    with TestClient(app):  # the server's next start
        pass
    assert sorted(os.listdir(data)) == sorted(SET)
    assert {name: (data / name).read_bytes() for name in SET} == {name: b"new " + name.encode() for name in SET}
    assert not os.path.exists(task.claim_path)


# Real-world tables, each as its header, its lines (raw text and line end),
# the line of the point that moves to (7.5, 46.25), how that line must read
# after the save, and a .csvt. Every other line must stay byte for byte.
EVERY_TYPE = '"String","Real","Real","Integer64","Integer(Boolean)","Date","DateTime","Time","Real","Integer"'
TABLES = {
    "decimal commas with ;": ("name;lon;lat\n", [("Sion;7,36;46,23", "\n"), ("Bern;7,44;46,95", "\n")], 0,
                              "Sion;7,5;46,25", None),
    "unreadable coordinate cells": ("name,lon,lat\n", [("nolat,7.36,", "\n"), ("na,N/A,N/A", "\n"), ("deg,7.5°,46", "\n"),
                                                      ('quoted,"7,36",46', "\n"), ("Oslo,10.75,59.91", "\n")], 4,
                                    "Oslo,7.5,46.25", None),
    "well-known text, EWKT and long digits": (
        "id,WKT\n", [("1,SRID=4326;POINT (7 46)", "\n"), ('2,"POINT (2600000.123456789 1200000.987654321)"', "\n"),
                     ("3,POINT EMPTY", "\n"), ("4,not a geometry", "\n"), ('5,"POINT (1 2)"', "\n")], 4,
        '5,"POINT (7.5 46.25)"', None),
    "a .csvt with every type": (
        "name,lon,lat,big,flag,day,stamp,time,ratio,small\n",
        [("a,7.00010,46,123456789012345678,maybe,2024/02/29,2024/02/29 10:11:12,10:11,inf,007", "\n"),
         ("b,1e-7,179.99999999999999,-999999999999999999,yes,2024-02-29,,,1e400,+5", "\n"),
         ('"c",8,47,1,0,,,,"0.10",0', "\n")], 2, '"c",7.5,46.25,1,0,,,,"0.10",0', EVERY_TYPE),
    "blank lines, short rows and no final newline": (
        "name,lon,lat,note\n", [("a,1,2", "\n"), ("", "\n"), ("", "\n"), ("b,3,4,x", "\n"), ("", "\n"), ("c,5,6", "")],
        5, "c,7.5,46.25", None),
    "CR-only line ends": ("name,lon,lat\r", [("a,1,2", "\r"), ("b,3,4", "\r")], 0, "a,7.5,46.25", None),
    "mixed line ends and a line longer than the header": (
        "name,lon,lat\n", [("a,1,2", "\r\n"), ("b,3,4,extra,cells", "\r"), ('"two\nlines",5,6', "\n"), ("d,7,8", "\r\n")],
        1, "b,7.5,46.25,extra,cells", None),
    "quoted cells": ('"name","lon","lat"\r\n', [('"a","1.0","2.0"', "\r\n"), ('"b ""x""",3,4', "\r\n")], 0,
                     '"a","7.5","46.25"', None),
    "a | between cells": ("name|lon|lat\n", [("a|1|2", "\n"), ("b|3|4", "\n")], 1, "b|7.5|46.25", None),
    'a quote inside a name': ('na"me,lon,lat\n', [("a,1,2", "\n"), ("b,3,4", "\n")], 0, "a,7.5,46.25", None),
}


def _ogrinfo_points(path) -> str:
    import subprocess

    said = subprocess.run(["ogrinfo", "-ro", "-al", "-q", "-oo", "X_POSSIBLE_NAMES=lon", "-oo", "Y_POSSIBLE_NAMES=lat",
                           str(path)], capture_output=True, text=True)
    return said.stdout


@pytest.mark.parametrize("case", list(TABLES))
def test_a_moved_point_rewrites_its_line_alone(client, tmp_path, case):
    header, lines, moved, expected, types = TABLES[case]
    table = tmp_path / "harbour.csv"
    table.write_bytes(("\ufeff" if case == "quoted cells" else "").encode() + (header + "".join(
        raw + end for raw, end in lines)).encode())
    if types:
        (tmp_path / "harbour.csvt").write_text(types)
    data = [(index, raw) for index, (raw, _) in enumerate(lines) if raw]
    # As the page sends them: each feature names its line; the moved one says its geometry changed.
    features = [{"type": "Feature", "properties": {}, "geometry": {"type": "Point", "coordinates": [7.5, 46.25]}
                 if index == moved else None} for index, _ in data]
    records = [{"record": raw, "changed": [], "geometry": index == moved} for index, raw in data]
    answer = client.post("/vector/write", json={"path": str(table), "records": records,
                                                "geojson": {"type": "FeatureCollection", "features": features}})
    assert answer.status_code == 200, answer.text
    saved = [(expected if index == moved else raw, end) for index, (raw, end) in enumerate(lines)]
    # With each feature's line as the file now holds it.
    assert answer.json() == {"feature_count": len(data), "records": [raw for raw, _ in saved if raw]}
    assert table.read_bytes() == ("\ufeff" if case == "quoted cells" else "").encode() + (header + "".join(
        raw + end for raw, end in saved)).encode()
    if "|" not in case and "quote inside" not in case:
        assert "POINT (7.5 46.25)" in _ogrinfo_points(table)


def test_removed_added_and_changed_features_change_only_their_lines(client, tmp_path):
    table = tmp_path / "harbour.csv"
    table.write_bytes(b"name;lon;lat;pop\r\nSion;7,36;46,23;35000\r\nBern;7,44;46,95;134000\r\nChur;9,53;46,85\r\n")
    feature = lambda name, x, y, **more: {"type": "Feature", "properties": {"name": name, **more},  # noqa: E731
                                          "geometry": {"type": "Point", "coordinates": [x, y]}}
    features = [feature("Sion", 7.36, 46.23), feature("Thun", 7.63, 46.76, pop=43000),
                feature("Chur", 9.53, 46.85, pop=38000), feature("Vaduz", 9.52, 47.14)]
    records = [{"record": "Sion;7,36;46,23;35000", "changed": [], "geometry": False}, None,
               # Its population is new: the short line gains the cell it lacked.
               {"record": "Chur;9,53;46,85", "changed": ["pop"], "geometry": False},
               # Not in the file now: written as a new line.
               {"record": "Vaduz;9,52;47,14", "changed": [], "geometry": False}]
    answer = client.post("/vector/write", json={"path": str(table), "records": records,
                                                "geojson": {"type": "FeatureCollection", "features": features}})
    assert (answer.status_code, answer.json()) == (200, {"feature_count": 4, "records": [
        "Sion;7,36;46,23;35000", "Thun;7,63;46,76;43000", "Chur;9,53;46,85;38000", "Vaduz;9,52;47,14;"]})
    assert table.read_bytes() == (b"name;lon;lat;pop\r\nSion;7,36;46,23;35000\r\nThun;7,63;46,76;43000\r\n"
                                  b"Chur;9,53;46,85;38000\r\nVaduz;9,52;47,14;\r\n")


def test_an_empty_geometry_is_written_as_well_known_text(client, tmp_path):
    table = tmp_path / "harbour.csv"
    table.write_text('id,WKT\n1,"POINT (1 2)"\n2,POINT EMPTY\n')
    features = [{"type": "Feature", "properties": {"id": "1"}, "geometry": {"type": "Point", "coordinates": [3, 4]}},
                {"type": "Feature", "properties": {"id": "2"}, "geometry": {"type": "Point", "coordinates": []}}]
    answer = client.post("/vector/write", json={"path": str(table), "geojson": {"type": "FeatureCollection",
                                                                                "features": features}})
    assert (answer.status_code, answer.json()) == (200, {"feature_count": 2})
    assert table.read_text() == 'id,WKT\n1,"POINT (3 4)"\n2,"POINT EMPTY"\n'  # the column's cells are quoted


def test_a_fault_of_the_writer_is_answered_as_such(tmp_path, monkeypatch):
    # Not an answer without the page's CORS headers, which the page would take for a server it cannot reach.
    from quillmor_server.app import source_writer

    def broken(*_):
        raise AttributeError("'NoneType' object has no attribute 'ExportToIsoWkt'")

    monkeypatch.setattr(source_writer, "write_to_source", broken)
    body = json.dumps({"path": str(tmp_path / "a.csv"), "geojson": points(("a", 0, 0))}).encode()
    status, answer = source_writer.answer_bytes(body, "job", str(tmp_path / "work"))
    assert (status, json.loads(answer)) == (500, {"detail": "The processing server failed while saving the edits "
                                                            "(AttributeError: 'NoneType' object has no attribute "
                                                            "'ExportToIsoWkt'); the source file may not hold them."})


def test_a_fault_outside_the_worker_reaches_the_page_as_a_failed_request(client, tmp_path, monkeypatch):
    from quillmor_server.app import source_writer

    async def broken(*_, **__):
        raise RuntimeError("the pool is gone")

    monkeypatch.setattr(source_writer, "in_process", broken)
    answer = client.post("/vector/write", headers={"origin": "quillmor://localhost"},
                         json={"path": str(tmp_path / "a.csv"), "geojson": points(("a", 0, 0))})
    assert (answer.status_code, answer.json()) == (500, {
        "detail": "The processing server failed on this request (RuntimeError: the pool is gone)."})
    # The page can read it: without this header the web view reports no answer at all.
    assert answer.headers["access-control-allow-origin"] == "quillmor://localhost"
