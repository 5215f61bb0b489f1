"""A save refuses to write over a file another program changed after the
page read it, and tells the page what it wrote, for the next save."""
import os
import sqlite3
import threading
import time

import pytest
from osgeo import gdal

from conftest import FIXTURES

CSV = "id,lon,lat,name,note\n1,-9.14,38.72,Lisbon,\"quoted\",EXTRA\n2,2.35,48.86,Paris,7.50\n"


def stamp(path):
    found = os.stat(path)
    return [found.st_size, found.st_mtime_ns // 1_000_000]


def made(tmp_path, kind):
    """A file of the kind with three places, and the stamp the page takes of it."""
    if kind == "csv":
        path = tmp_path / "places.csv"
        path.write_text(CSV)
        return path, {path.name: stamp(path)}
    driver = {"shp": "ESRI Shapefile", "gpkg": "GPKG", "sqlite": "SQLite", "geojson": "GeoJSON"}[kind]
    path = tmp_path / f"places.{kind}"
    named = {"layerName": "places"} if kind in ("gpkg", "sqlite") else {}
    gdal.VectorTranslate(str(path), str(FIXTURES / "towns.shp"), format=driver, **named)
    taken = {path.name: stamp(path)}
    if kind in ("gpkg", "sqlite"):
        taken[path.name + "-wal"] = None
    if kind == "shp":
        taken["places.dbf"] = stamp(tmp_path / "places.dbf")
    return path, taken


def a_moment_later():
    # A stamp tells files apart to the millisecond: a same-size rewrite within the
    # millisecond the file was made in is a known limit, not what these tests show.
    time.sleep(0.05)


def another_program_writes(path):
    """Another program's change: a row added (CSV), a value changed in place (the others; a Shapefile's in its .dbf alone)."""
    a_moment_later()
    if path.suffix == ".csv":
        with open(path, "a") as table:
            table.write("3,13.4,52.52,Berlin,theirs\n")
        return
    dataset = gdal.OpenEx(str(path), gdal.OF_VECTOR | gdal.OF_UPDATE)
    layer = dataset.GetLayer(0)
    feature = layer.GetNextFeature()
    feature.SetField("name", "Theirs")
    layer.SetFeature(feature)
    dataset = None


def body(path, taken, name="Ours", records=None):
    features = [{"type": "Feature", "properties": {"name": name}, "geometry": {"type": "Point", "coordinates": [1, 2]}}]
    sent = {"path": str(path), "geojson": {"type": "FeatureCollection", "features": features}, "stamp": taken}
    if path.suffix in (".gpkg", ".sqlite"):
        sent["layer"] = "places"
    if records is not None:
        sent["records"] = records
    return sent


def files_of(folder):
    return {entry.name: entry.read_bytes() for entry in folder.iterdir()}


KINDS = ["csv", "shp", "gpkg", "sqlite", "geojson"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_file_as_read_is_saved_and_its_new_stamp_answered(client, tmp_path, kind):
    path, taken = made(tmp_path, kind)
    answer = client.post("/vector/write", json=body(path, taken))
    assert answer.status_code == 200, answer.text
    written = answer.json()["stamp"]
    assert written == {name: stamp(tmp_path / name) if (tmp_path / name).exists() else None for name in taken}
    # Saved a moment ago: the next save, with the stamp the first answered, is taken too.
    again = client.post("/vector/write", json=body(path, written, name="Ours again"))
    assert again.status_code == 200, again.text


@pytest.mark.parametrize("kind", KINDS)
def test_a_file_another_program_changed_is_left_as_it_is(client, tmp_path, kind):
    path, taken = made(tmp_path, kind)
    another_program_writes(path)
    before = files_of(tmp_path)
    answer = client.post("/vector/write", json=body(path, taken))
    assert answer.status_code == 400
    assert answer.json()["detail"].startswith("The file changed on disk after this layer read it")
    assert files_of(tmp_path) == before


@pytest.mark.parametrize("kind", ["gpkg", "sqlite"])
@pytest.mark.parametrize("journal", ["delete", "wal"])
def test_a_database_another_program_commits_to_while_the_save_waits_is_left_as_it_is(client, tmp_path, kind, journal):
    path, taken = made(tmp_path, kind)
    with sqlite3.connect(path) as setting:
        setting.execute(f"PRAGMA journal_mode={journal}")
    taken = {name: stamp(tmp_path / name) if (tmp_path / name).exists() else None for name in taken}
    # Another program is writing when the save starts, and commits while the save waits for it.
    other = sqlite3.connect(path, isolation_level=None)
    other.execute("BEGIN IMMEDIATE")
    other.execute("CREATE TABLE notes (note TEXT)")
    other.execute("INSERT INTO notes VALUES ('theirs')")
    answers = []
    saving = threading.Thread(target=lambda: answers.append(client.post("/vector/write", json=body(path, taken))))
    saving.start()
    time.sleep(1.5)
    other.execute("COMMIT")
    other.close()
    saving.join(120)
    assert answers and answers[0].status_code == 400, answers and answers[0].text
    assert answers[0].json()["detail"].startswith("The file changed on disk after this layer read it")
    saved = gdal.OpenEx(str(path), gdal.OF_VECTOR)
    assert "Ours" not in [feature.GetField("name") for feature in saved.GetLayerByName("places")]
    with sqlite3.connect(path) as reading:
        assert reading.execute("SELECT note FROM notes").fetchall() == [("theirs",)]


def test_a_table_answers_the_line_it_wrote_for_each_feature(client, tmp_path):
    path, taken = made(tmp_path, "csv")
    records = [{"record": '1,-9.14,38.72,Lisbon,"quoted",EXTRA', "changed": ["name"], "geometry": False},
               {"record": "2,2.35,48.86,Paris,7.50", "changed": [], "geometry": False}, None]
    features = [{"type": "Feature", "properties": {"id": 1, "name": "Lisboa", "note": "quoted"},
                 "geometry": {"type": "Point", "coordinates": [-9.14, 38.72]}},
                {"type": "Feature", "properties": {"id": 2, "name": "Paris", "note": 7.5},
                 "geometry": {"type": "Point", "coordinates": [2.35, 48.86]}},
                {"type": "Feature", "properties": {"id": 3, "name": "Rome"}, "geometry": {"type": "Point", "coordinates": [12.5, 41.9]}}]
    sent = {**body(path, taken, records=records), "geojson": {"type": "FeatureCollection", "features": features}}
    answer = client.post("/vector/write", json=sent)
    assert answer.status_code == 200, answer.text
    lines = path.read_text().splitlines()
    assert answer.json()["records"] == lines[1:]
    assert lines[1:3] == ['1,-9.14,38.72,Lisboa,"quoted",EXTRA', "2,2.35,48.86,Paris,7.50"]


@pytest.mark.parametrize("taken", [[1, 2], {"other.csv": [1, 2]}, {"places.csv": [1, "2"]}, {"places.csv": [1]},
                                   {"places.csv": [1, 2], "../x": None}],
                         ids=["not a map", "another file", "a time as text", "no time", "a path"])
def test_a_stamp_that_is_not_one_is_refused(client, tmp_path, taken):
    path, _ = made(tmp_path, "csv")
    answer = client.post("/vector/write", json=body(path, taken))
    assert answer.status_code == 400 and "stamp" in answer.json()["detail"]
    assert path.read_text() == CSV


def test_a_shapefile_whose_attribute_table_alone_changed_is_left_as_it_is(client, tmp_path):
    path, taken = made(tmp_path, "shp")
    # A program that edits values rewrites the .dbf alone: here the first letter of the first name.
    table = bytearray((tmp_path / "places.dbf").read_bytes())
    table[int.from_bytes(table[8:10], "little") + 1] = ord("X")
    a_moment_later()
    (tmp_path / "places.dbf").write_bytes(bytes(table))
    assert stamp(path) == taken["places.shp"]
    before = files_of(tmp_path)
    assert client.post("/vector/write", json=body(path, taken)).status_code == 400
    assert files_of(tmp_path) == before


@pytest.mark.parametrize("kind", ["csv", "gpkg", "sqlite", "geojson"])
def test_a_file_picked_through_a_link_of_another_name_is_saved_under_the_names_the_page_gave(client, tmp_path, kind):
    data = tmp_path / "data"
    data.mkdir()
    real, _ = made(data, kind)
    picked = tmp_path / f"current.{kind}"
    picked.symlink_to(real)
    # The page stamps the files beside the name it picked, following the link.
    taken = {picked.name: stamp(picked)}
    if kind in ("gpkg", "sqlite"):
        taken[picked.name + "-wal"] = None
    answer = client.post("/vector/write", json=body(picked, taken))
    assert answer.status_code == 200, answer.text
    assert answer.json()["stamp"] == {**taken, picked.name: stamp(picked)}
    assert picked.is_symlink() and stamp(picked) == stamp(real) != taken[picked.name]
    a_moment_later()
    another_program_writes(real)
    refused = client.post("/vector/write", json=body(picked, answer.json()["stamp"], name="Ours again"))
    assert refused.status_code == 400 and refused.json()["detail"].startswith("The file changed on disk")
