"""Bodies a route must refuse before any work starts, with the sentence the
page shows: fields missing, of the wrong type, nested where a value belongs,
very large, or nested deeper than a JSON parser goes."""
import json

import pytest
from fastapi.testclient import TestClient

from conftest import FIXTURES, TOKEN

LAYER = {"type": "FeatureCollection",
         "features": [{"type": "Feature", "properties": {}, "geometry": {"type": "Point", "coordinates": [0, 0]}}]}
NESTED = {"a": {"b": {"c": [1, {"d": None}]}}}
DEEP = "[" * 50_000 + "]" * 50_000
GEOJSON_FILE = str(FIXTURES / "places.geojson")
RASTER_FILE = str(FIXTURES / "raster.tif")
# Refused before any connection is made.
POSTGIS = {"connection": "host=127.0.0.1 port=1 connect_timeout=1", "table": "t", "geometry_column": "g",
           "geojson": LAYER}
NOT_JSON = "The request is not JSON."
NOT_OBJECT = "The request must be a JSON object."
NOT_TEXT = "The request holds a lone surrogate (\\ud800 to \\udfff), which is not text."

CASES = [
    # Not a JSON object at all.
    ("/vector/run", b"{", NOT_JSON),
    ("/vector/run", b"\xff\xfe", NOT_JSON),
    ("/raster/run", b"[]", NOT_OBJECT),
    ("/postgis/tables", b"null", NOT_OBJECT),
    ("/conversion/vector-layers", b'"text"', NOT_OBJECT),
    # Nested deeper than the parser goes, whole or in one field.
    ("/vector/run", DEEP, NOT_JSON),
    ("/vector/write", '{"geojson": ' + DEEP + "}", NOT_JSON),
    ("/conversion/vector-to-shapefile", '{"input_path": ' + DEEP + "}", NOT_JSON),
    ("/raster/run", DEEP, NOT_JSON),
    ("/obia/segment", '{"method": ' + DEEP + "}", NOT_JSON),
    ("/postgis/write", DEEP, NOT_JSON),
    # A lone surrogate, as an escape (what JSON.stringify writes for one) or
    # as its bytes, in any text; a pair is a character, an escaped
    # backslash no escape.
    ("/vector/run", {"tool": "\ud800"}, NOT_TEXT),
    ("/vector/run", b'{"tool": "\xed\xa0\x80"}', NOT_TEXT),
    ("/vector/run", {"tool": "buffer", "geojson": {**LAYER, "features": [
        {**LAYER["features"][0], "properties": {"\udfff": 1}}]}, "params": {"distance": 1}}, NOT_TEXT),
    ("/raster/run", {"tool": "hillshade", "input_path": "/tmp/\udc80.tif"}, NOT_TEXT),
    ("/postgis/tables", {"connection": "host=\ud800"}, NOT_TEXT),
    ("/postgis/write", {**POSTGIS, "table": "\udc80"}, NOT_TEXT),
    ("/vector/write", {"path": "/tmp/\ud800.geojson", "geojson": LAYER}, NOT_TEXT),
    ("/conversion/vector-layers", {"input_path": "/tmp/\udbff.geojson"}, NOT_TEXT),
    ("/vector/run", {"tool": "\U0001F600"}, 'Unknown vector tool "\U0001F600".'),
    ("/vector/run", {"tool": "\\ud800"}, 'Unknown vector tool "\\ud800".'),
    # Vector tools.
    ("/vector/run", {}, 'Unknown vector tool "None".'),
    ("/vector/run", {"tool": NESTED, "geojson": LAYER}, f'Unknown vector tool "{NESTED}".'),
    ("/vector/run", {"tool": "buffer", "geojson": LAYER, "params": [1, 2]}, '"params" must be an object.'),
    ("/vector/run", {"tool": "buffer", "geojson": LAYER, "params": {"distance": "5"}}, '"distance" must be a number.'),
    # An empty value stands for no parameters.
    ("/vector/run", {"tool": "buffer", "geojson": LAYER, "params": []}, '"distance" must be a number.'),
    ("/vector/run", {"tool": "buffer", "params": {"distance": 10}},
     "The input layer must be a GeoJSON FeatureCollection."),
    ("/vector/run", {"tool": "buffer", "geojson": {"type": "FeatureCollection", "features": "x"},
                     "params": {"distance": 10}}, "The input layer must be a GeoJSON FeatureCollection."),
    ("/vector/run", {"tool": "clip", "geojson": LAYER, "overlay": NESTED},
     "The overlay layer must be a GeoJSON FeatureCollection."),
    ("/vector/run", {"tool": "dissolve", "geojson": LAYER, "params": {"field": NESTED}}, '"field" must be a text.'),
    ("/vector/run", {"tool": "x" * 5_000_000}, 'Unknown vector tool "' + "x" * 5_000_000 + '".'),
    # Saving to a source file.
    ("/vector/write", {}, "The edits must be a GeoJSON FeatureCollection."),
    ("/vector/write", {"path": GEOJSON_FILE, "geojson": []}, "The edits must be a GeoJSON FeatureCollection."),
    ("/vector/write", {"path": GEOJSON_FILE, "geojson": LAYER, "layer": True}, '"layer" must be a text.'),
    ("/vector/write", {"path": NESTED, "geojson": LAYER}, "The layer has no source file to save to."),
    ("/vector/write", {"path": "", "geojson": LAYER}, "The layer has no source file to save to."),
    # Conversions.
    ("/conversion/vector-layers", {}, "The input path is missing."),
    ("/conversion/vector-layers", {"input_path": [GEOJSON_FILE]}, "The input path is missing."),
    ("/conversion/vector-layers", {"geojson": None, "name": 7}, "The layer must be a GeoJSON FeatureCollection."),
    ("/conversion/vector-layers", {"geojson": LAYER, "name": NESTED}, '"name" must be a text.'),
    ("/conversion/vector-layers", {"input_path": GEOJSON_FILE, "x_field": [0] * 200_000}, '"x_field" must be a text.'),
    ("/conversion/vector-to-vector", {"input_path": GEOJSON_FILE}, "The output path is missing."),
    ("/conversion/vector-to-vector", {"input_path": GEOJSON_FILE, "output_path": NESTED},
     '"output_path" must be a text.'),
    ("/conversion/vector-to-geopackage", {"input_path": GEOJSON_FILE, "input_layer": NESTED},
     '"input_layer" must be a text.'),
    ("/conversion/vector-to-geopackage", {"input_path": GEOJSON_FILE, "source_srs": [1]},
     '"source_srs" must be a text.'),
    ("/conversion/vector-to-geopackage", {"input_path": GEOJSON_FILE, "output_path": "relative.gpkg"},
     "The output path must be an absolute path."),
    ("/conversion/raster-to-cog", {"geojson": LAYER}, "The input path is missing."),
    ("/conversion/raster-to-cog", {"input_path": RASTER_FILE, "output_path": 5}, '"output_path" must be a text.'),
    # Raster tools.
    ("/raster/run", {}, 'Unknown raster tool "None".'),
    ("/raster/run", {"tool": 5, "input_path": RASTER_FILE}, 'Unknown raster tool "5".'),
    ("/raster/run", {"tool": "hillshade", "input_path": RASTER_FILE, "params": "x"}, '"params" must be an object.'),
    ("/raster/run", {"tool": "hillshade", "input_path": NESTED}, "The input path is missing."),
    ("/raster/run", {"tool": "hillshade", "input_path": RASTER_FILE, "output_path": NESTED},
     "The output path is missing."),
    ("/raster/run", {"tool": "hillshade", "input_path": RASTER_FILE, "output_path": "/tmp/x.png"},
     'The output path must end in ".tif".'),
    # Segmentation.
    ("/obia/segment", {"method": "nope"}, '"method" must be "slic" or "felzenszwalb".'),
    ("/obia/segment", {"method": NESTED, "input_path": RASTER_FILE}, '"method" must be "slic" or "felzenszwalb".'),
    ("/obia/segment", {"params": [], "input_path": RASTER_FILE}, '"params" must be an object.'),
    ("/obia/segment", {"params": {"sigma": "1"}, "input_path": RASTER_FILE}, '"sigma" must be a number.'),
    ("/obia/segment", {"params": {"nope": 1}, "input_path": RASTER_FILE}, 'slic has no parameter "nope".'),
    ("/obia/segment", {"bands": [1, 2, 3, 4], "input_path": RASTER_FILE},
     '"bands" must list one to three band numbers.'),
    ("/obia/segment", {"bands": [True], "input_path": RASTER_FILE}, '"bands" must list one to three band numbers.'),
    ("/obia/segment", {}, "The input path is missing."),
    # PostGIS tables.
    ("/postgis/tables", {}, "Enter a PostgreSQL connection string."),
    ("/postgis/tables", {"connection": NESTED}, "Enter a PostgreSQL connection string."),
    ("/postgis/read", {**POSTGIS, "connection": "  "}, "Enter a PostgreSQL connection string."),
    ("/postgis/read", {**POSTGIS, "excluded_fields": "x"}, '"excluded_fields" must be a list of field names.'),
    ("/postgis/write", {}, "The edits must be a GeoJSON FeatureCollection."),
    ("/postgis/write", {**POSTGIS, "geojson": {"features": "x"}}, "The edits must be a GeoJSON FeatureCollection."),
    ("/postgis/write", {**POSTGIS, "baseline_keys": [NESTED]}, '"baseline_keys" must be a list of feature ids.'),
    ("/postgis/write", {**POSTGIS, "unchanged_keys": [1.5]}, '"unchanged_keys" must be a list of feature ids.'),
    ("/postgis/write", {**POSTGIS, "row_versions": {"1": 5}},
     '"row_versions" must map feature ids to the versions the layer read.'),
    ("/postgis/write", {**POSTGIS, "row_versions": []},
     '"row_versions" must map feature ids to the versions the layer read.'),
    ("/postgis/write", {**POSTGIS, "capabilities": [1]}, '"capabilities" must be an object.'),
    ("/postgis/write", {**POSTGIS, "connection": 5}, "Enter a PostgreSQL connection string."),
    # Settings psycopg reads before libpq sees them.
    ("/postgis/tables", {"connection": "host=127.0.0.1 port=1 connect_timeout=zz"},
     "The PostgreSQL connection string cannot be read."),
    ("/postgis/read", {**POSTGIS, "connection": "postgresql://127.0.0.1:1/db?connect_timeout=1.5"},
     "The PostgreSQL connection string cannot be read."),
]


@pytest.fixture(scope="module")
def server():
    # One server for the whole table: its worker processes start once.
    from quillmor_server.app.main import app

    with TestClient(app, raise_server_exceptions=False) as c:
        c.headers["x-quillmor-token"] = TOKEN
        yield c


@pytest.mark.parametrize("path,body,detail", CASES, ids=[f"{i}:{case[0]}" for i, case in enumerate(CASES)])
def test_a_bad_body_is_refused_with_its_reason(server, path, body, detail):
    raw = body if isinstance(body, bytes) else body.encode() if isinstance(body, str) else json.dumps(body).encode()
    answer = server.post(path, content=raw, headers={"content-type": "application/json"})
    assert (answer.status_code, answer.json()) == (400, {"detail": detail})
