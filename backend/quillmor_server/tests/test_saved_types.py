"""A save keeps each field's type and value as the file declares it, and
each file's permission bits."""
import os
import re
import subprocess

import pytest
from osgeo import gdal, ogr, osr

BIG = 9007199254740993  # 2^53 + 1: no JavaScript number holds it


def _make(path, driver):
    dataset = gdal.GetDriverByName(driver).Create(str(path), 0, 0, 0, gdal.GDT_Unknown)
    wgs84 = osr.SpatialReference()
    wgs84.ImportFromEPSG(4326)
    layer = dataset.CreateLayer("towns", wgs84, ogr.wkbPoint)
    for name, kind in (("name", ogr.OFTString), ("depth", ogr.OFTReal), ("code", ogr.OFTInteger64)):
        layer.CreateField(ogr.FieldDefn(name, kind))
    for name, depth, code in (("Oslo", 5.0, BIG), ("Bergen", 7.0, 5)):
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetField("name", name)
        feature.SetField("depth", depth)
        feature.SetField("code", code)
        feature.SetGeometry(ogr.CreateGeometryFromWkt("POINT (10 60)"))
        layer.CreateFeature(feature)
    dataset = None


def _ogrinfo(path) -> tuple:
    """(field types, each feature's values) as ogrinfo says them."""
    said = subprocess.run(["ogrinfo", "-ro", "-al", str(path)], capture_output=True, text=True, check=True).stdout
    types = dict(re.findall(r"^(name|depth|code): (\w+)", said, re.M))
    values = re.findall(r"^\s+(name|depth|code) \(\w+(?:\(\d+(?:\.\d+)?\))?\) = (.*)$", said, re.M)
    return types, values


@pytest.mark.parametrize("extension,driver", [(".shp", "ESRI Shapefile"), (".gpkg", "GPKG")])
def test_a_save_keeps_field_types_exact_integers_and_file_modes(client, tmp_path, extension, driver):
    path = tmp_path / f"towns{extension}"
    _make(path, driver)
    for made in tmp_path.iterdir():
        os.chmod(made, 0o600)
    types, _ = _ogrinfo(path)
    assert types == {"name": "String", "depth": "Real", "code": "Integer64"}
    # As the page holds them: whole reals as JavaScript numbers, an integer beyond 2^53 as its digits.
    features = [{"type": "Feature", "properties": {"name": name, "depth": depth, "code": code},
                 "geometry": {"type": "Point", "coordinates": [11, 61]}}
                for name, depth, code in (("Oslo", 5, str(BIG)), ("Bergen", 7, 5))]
    answer = client.post("/vector/write", json={"path": str(path), "geojson": {
        "type": "FeatureCollection", "features": features}})
    assert (answer.status_code, answer.json()) == (200, {"feature_count": 2})
    after, values = _ogrinfo(path)
    assert after == types
    assert [(field, float(value) if field == "depth" else value.strip()) for field, value in values
            if field != "name"] == [("depth", 5.0), ("code", str(BIG)), ("depth", 7.0), ("code", "5")]
    assert {made.name: oct(os.stat(made).st_mode & 0o777) for made in tmp_path.iterdir()} == {
        made.name: "0o600" for made in tmp_path.iterdir()}
    if extension == ".shp":
        assert sorted(made.suffix for made in tmp_path.iterdir()) == [".cpg", ".dbf", ".prj", ".shp", ".shx"]


def test_a_csv_table_keeps_its_mode(client, tmp_path):
    table = tmp_path / "harbour.csv"
    table.write_text("name,lon,lat\nQuay,1,2\n")
    os.chmod(table, 0o600)
    answer = client.post("/vector/write", json={"path": str(table), "geojson": {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"name": "Quay"}, "geometry": {"type": "Point", "coordinates": [3, 4]}}]}})
    assert answer.status_code == 200, answer.text
    assert os.stat(table).st_mode & 0o777 == 0o600


@pytest.mark.parametrize("value,detail", [
    ("deep", 'Feature 1 holds "deep" in the number field "depth"; the edits were not saved.'),
    (2.5, None),
])
def test_a_value_its_field_cannot_hold_is_refused_not_changed(client, tmp_path, value, detail):
    path = tmp_path / "towns.gpkg"
    _make(path, "GPKG")
    before = path.read_bytes()
    features = [{"type": "Feature", "properties": {"name": "Oslo", "depth": value, "code": "12x"},
                 "geometry": {"type": "Point", "coordinates": [11, 61]}}]
    answer = client.post("/vector/write", json={"path": str(path), "geojson": {
        "type": "FeatureCollection", "features": features}})
    assert answer.status_code == 400
    assert answer.json()["detail"] == (detail or 'Feature 1 holds "12x" in the whole-number field "code"; the edits '
                                                 "were not saved.")
    assert path.read_bytes() == before
