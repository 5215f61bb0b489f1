"""A save keeps each field's type and value as the file declares it, and
each file's permission bits."""
import json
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


def _database(path, driver):
    """A layer of lines with M values, a BLOB column and every common type,
    in EPSG:3857, and a second table without geometry."""
    options = ["SPATIALITE=YES"] if driver == "SQLite" else []
    dataset = gdal.GetDriverByName(driver).Create(str(path), 0, 0, 0, gdal.GDT_Unknown, options=options)
    mercator = osr.SpatialReference()
    mercator.ImportFromEPSG(3857)
    layer = dataset.CreateLayer("roads", mercator, ogr.wkbLineStringM)
    for name, kind in (("name", ogr.OFTString), ("photo", ogr.OFTBinary), ("lanes", ogr.OFTInteger),
                       ("depth", ogr.OFTReal), ("code", ogr.OFTInteger64), ("built", ogr.OFTDate)):
        layer.CreateField(ogr.FieldDefn(name, kind))
    for number in range(1, 5):
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetField("name", f"road {number}")
        feature.SetFieldBinaryFromHexString("photo", "FFD8FF" + f"{number:02X}" * 40)
        feature.SetField("lanes", number)
        feature.SetField("depth", number + 0.1)
        feature.SetField("code", BIG + number)
        feature.SetField("built", f"2024-0{number}-1{number}")
        base = 1_113_194.9 * number
        feature.SetGeometry(ogr.CreateGeometryFromWkt(
            f"LINESTRING M ({base} 6800000.3 {number}.5, {base + 500} 6800900.7 {number}.25, {base + 900} 6801000 9)"))
        layer.CreateFeature(feature)
    inspections = dataset.CreateLayer("inspections", None, ogr.wkbNone)
    inspections.CreateField(ogr.FieldDefn("note", ogr.OFTString))
    note = ogr.Feature(inspections.GetLayerDefn())
    note.SetField("note", "kerb cracked")
    inspections.CreateFeature(note)
    dataset = None


def _stored(path, layer_name="roads") -> dict:
    """Every feature of the layer by id: each column (BLOBs as bytes) and the geometry with its M values."""
    dataset = gdal.OpenEx(str(path), gdal.OF_VECTOR)
    layer = dataset.GetLayerByName(layer_name)
    definition = layer.GetLayerDefn()
    stored = {}
    for feature in layer:
        values = {}
        for index in range(definition.GetFieldCount()):
            field = definition.GetFieldDefn(index)
            values[field.GetName()] = (bytes(feature.GetFieldAsBinary(index)) if field.GetType() == ogr.OFTBinary
                                       else feature.GetField(index))
        geometry = feature.GetGeometryRef()
        values["geometry"] = geometry.ExportToIsoWkt() if geometry else None
        stored[feature.GetFID()] = values
    return stored


def _as_the_page_reads(path) -> list:
    """The layer's features as the page holds them: ids, no BLOB columns, no
    M, longitude and latitude, dates as text, integers beyond 2^53 as digits."""
    dataset = gdal.OpenEx(str(path), gdal.OF_VECTOR)
    layer = dataset.GetLayerByName("roads")
    wgs84 = osr.SpatialReference()
    wgs84.ImportFromEPSG(4326)
    wgs84.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    transform = osr.CoordinateTransformation(layer.GetSpatialRef(), wgs84)
    features = []
    for feature in layer:
        geometry = feature.GetGeometryRef().Clone()
        geometry.Transform(transform)
        geometry.SetMeasured(False)
        features.append({"type": "Feature", "id": feature.GetFID(), "geometry": json.loads(geometry.ExportToJson()),
                         "properties": {"name": feature.GetField("name"), "lanes": feature.GetField("lanes"),
                                        "depth": feature.GetField("depth"), "code": str(feature.GetField("code")),
                                        "built": feature.GetField("built").replace("/", "-")}})
    return features


def _measures(wkt) -> list:
    line = ogr.CreateGeometryFromWkt(wkt)
    return [line.GetM(index) for index in range(line.GetPointCount())]


def _moved(feature):
    line = feature["geometry"]["coordinates"]
    line[0] = [line[0][0] + 0.01, line[0][1]]
    return feature


EDITS = {
    "none": (lambda features: features, {}),
    "one value": (lambda features: [{**f, "properties": {**f["properties"], "name": "renamed"}} if f["id"] == 2 else f
                                    for f in features], {2: {"name": "renamed"}}),
    "one point": (lambda features: [_moved(f) if f["id"] == 3 else f for f in features], {3: {"geometry": "moved"}}),
    "delete": (lambda features: [f for f in features if f["id"] != 4], {4: None}),
    # An id no feature number holds is no id.
    "add": (lambda features: features + [{"type": "Feature", "id": 1 << 70, "properties": {"name": "new", "lanes": 7},
                                          "geometry": {"type": "LineString", "coordinates": [[1, 60], [2, 61]]}}],
            {5: "added"}),
    "every feature": (lambda features: [{**f, "properties": {**f["properties"], "lanes": 9}} for f in features],
                      {number: {"lanes": 9} for number in range(1, 5)}),
}


@pytest.mark.parametrize("edit", list(EDITS))
@pytest.mark.parametrize("extension,driver", [(".gpkg", "GPKG"), (".sqlite", "SQLite")])
def test_a_database_save_changes_only_what_the_page_changed(client, tmp_path, extension, driver, edit):
    path = tmp_path / f"roads{extension}"
    _database(path, driver)
    before = _stored(path)
    change, expected = EDITS[edit]
    answer = client.post("/vector/write", json={"path": str(path), "layer": "roads", "geojson": {
        "type": "FeatureCollection", "features": change(_as_the_page_reads(path))}})
    assert answer.status_code == 200, answer.text
    after = _stored(path)
    for number, values in before.items():
        wanted = expected.get(number, {})
        if wanted is None:
            assert number not in after
        elif wanted == {"geometry": "moved"}:
            # Moved by a hundredth of a degree; the M values stay.
            assert {k: v for k, v in after[number].items() if k != "geometry"} == {
                k: v for k, v in values.items() if k != "geometry"}
            assert after[number]["geometry"] != values["geometry"]
            measures = [number + 0.5, number + 0.25, 9]
            assert _measures(after[number]["geometry"]) == _measures(values["geometry"]) == measures
        else:
            assert after[number] == {**values, **wanted}
    if "added" in expected.values():
        added = after[max(after)]
        assert (added["name"], added["lanes"], added["photo"]) == ("new", 7, b"")
    assert _stored(path, "inspections") == {1: {"note": "kerb cracked", "geometry": None}}


def _typed(path, driver):
    dataset = gdal.GetDriverByName(driver).Create(str(path), 0, 0, 0, gdal.GDT_Unknown)
    layer = dataset.CreateLayer("towns", None, ogr.wkbPoint)
    for name, kind in (("note", ogr.OFTString), ("lanes", ogr.OFTInteger), ("code", ogr.OFTInteger64),
                       ("built", ogr.OFTDate), ("depth", ogr.OFTReal), ("open", ogr.OFTInteger)):
        field = ogr.FieldDefn(name, kind)
        if name == "open":
            field.SetSubType(ogr.OFSTBoolean)
        layer.CreateField(field)
    feature = ogr.Feature(layer.GetLayerDefn())
    for name, value in (("note", "quay"), ("lanes", 2), ("code", BIG), ("built", "2024-02-29"), ("depth", 5.5),
                        ("open", 1)):
        feature.SetField(name, value)
    feature.SetGeometry(ogr.CreateGeometryFromWkt("POINT (10 60)"))
    layer.CreateFeature(feature)
    dataset = None


WHOLE = "whole numbers from -2147483648 to 2147483647"
REFUSED = [
    ("lanes", 3_000_000_000, WHOLE),
    ("lanes", -3_000_000_000, WHOLE),
    ("lanes", "2147483648", WHOLE),
    ("code", 1 << 63, "whole numbers from -9223372036854775808 to 9223372036854775807"),
    ("built", "2024-13-45", "dates (year-month-day)"),
    ("built", "not a date", "dates (year-month-day)"),
    ("built", "2024-02-30", "dates (year-month-day)"),
    ("built", "2024-02-29T10:30:00", "dates without a time of day"),
    ("depth", "nan", "finite numbers only"),
]
SHAPEFILE_REFUSED = [
    ("note", "x" * 300, "text of up to 254 bytes"),
    ("note", "é" * 200, "text of up to 254 bytes"),
    ("depth", 1e300, "numbers of up to 254 characters without changing its type"),
    ("code", "1234567890123456789", "numbers of up to 18 characters without changing its type"),
    ("lanes", 1_000_000_000, "numbers of up to 9 characters without changing its type"),
]
GEOPACKAGE_REFUSED = [("open", 2, "true or false (1 or 0)")]


@pytest.mark.parametrize("extension,driver,field,value,holds", [
    pytest.param(extension, driver, *case, id=f"{extension}-{case[0]}-{str(case[1])[:12]}")
    for extension, driver, cases in ((".shp", "ESRI Shapefile", REFUSED + SHAPEFILE_REFUSED),
                                     (".gpkg", "GPKG", REFUSED + GEOPACKAGE_REFUSED))
    for case in cases])
def test_a_value_the_field_cannot_hold_is_refused_by_feature_and_field(client, tmp_path, extension, driver, field,
                                                                      value, holds):
    path = tmp_path / f"towns{extension}"
    _typed(path, driver)
    before = {made.name: made.read_bytes() for made in tmp_path.iterdir()}
    properties = {"note": "quay", "lanes": 2, "code": str(BIG), "built": "2024-02-29", "depth": 5.5, field: value}
    features = [{"type": "Feature", "id": 1, "properties": properties,
                 "geometry": {"type": "Point", "coordinates": [10, 60]}}]
    answer = client.post("/vector/write", json={"path": str(path), "geojson": {
        "type": "FeatureCollection", "features": features}})
    shown = json.dumps(value, ensure_ascii=False)
    shown = shown if len(shown) <= 60 else shown[:57] + "..."
    assert (answer.status_code, answer.json()["detail"]) == (
        400, f'Feature 1 holds {shown} in the field "{field}", which holds {holds}; the edits were not saved.')
    assert {made.name: made.read_bytes() for made in tmp_path.iterdir()} == before


@pytest.mark.parametrize("extension,driver", [(".shp", "ESRI Shapefile"), (".gpkg", "GPKG")])
def test_values_at_the_ends_of_what_a_field_holds_are_saved(client, tmp_path, extension, driver):
    path = tmp_path / f"towns{extension}"
    _typed(path, driver)
    properties = {"note": "é" * 127, "lanes": -99_999_999 if extension == ".shp" else -(1 << 31),
                  "code": "-99999999999999999" if extension == ".shp" else str((1 << 63) - 1),
                  "built": "2024-02-29T00:00:00.000Z", "depth": 1e200 if extension == ".shp" else 1e300}
    feature = {"type": "Feature", "id": 1, "properties": properties, "geometry": {"type": "Point", "coordinates": [10, 60]}}
    answer = client.post("/vector/write", json={"path": str(path), "geojson": {
        "type": "FeatureCollection", "features": [feature]}})
    assert answer.status_code == 200, answer.text
    dataset = gdal.OpenEx(str(path), gdal.OF_VECTOR)
    saved = next(iter(dataset.GetLayer(0)))
    assert [saved.GetField(name) for name in ("note", "lanes", "code", "built", "depth")] == [
        properties["note"], properties["lanes"], int(properties["code"]), "2024/02/29", properties["depth"]]
