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
