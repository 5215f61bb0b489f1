"""The processing server's routes: the token, the page origin, the family
statuses and the vector tools on small layers."""
import json
import math
import os
import signal
import threading
import time

import numpy
import pytest
from pyproj import Geod
from shapely.geometry import box, shape

from conftest import TOKEN, health_delays_while

GEOD = Geod(ellps="WGS84")


def points(*coordinates, **props):
    return {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"n": i, **props}, "geometry": {"type": "Point", "coordinates": list(c)}}
        for i, c in enumerate(coordinates)]}


def square(west, south, size, **props):
    ring = [[west, south], [west + size, south], [west + size, south + size], [west, south + size], [west, south]]
    return {"type": "Feature", "properties": props, "geometry": {"type": "Polygon", "coordinates": [ring]}}


def collection(*features):
    return {"type": "FeatureCollection", "features": list(features)}


def ground_area(geometry) -> float:
    return abs(GEOD.geometry_area_perimeter(shape(geometry))[0])


@pytest.mark.parametrize("method,path", [
    ("GET", "/algorithms"), ("POST", "/shutdown"), ("GET", "/vector/status"), ("POST", "/vector/run"),
    ("GET", "/postgis/status"), ("POST", "/whitebox/run"), ("GET", "/no/such/route"),
])
def test_every_route_but_health_needs_the_token(anonymous, method, path):
    assert anonymous.request(method, path).status_code == 401
    wrong = anonymous.request(method, path, headers={"x-quillmor-token": TOKEN[:-1] + "x"})
    assert wrong.status_code == 401
    assert wrong.json() == {"detail": "Missing or wrong x-quillmor-token header."}
    assert anonymous.get("/health").json() == {"status": "ok"}


def test_an_unset_token_accepts_nobody(anonymous, monkeypatch):
    monkeypatch.setenv("QUILLMOR_SIDECAR_TOKEN", "")
    assert anonymous.get("/algorithms", headers={"x-quillmor-token": ""}).status_code == 401
    assert anonymous.get("/token-proof", params={"challenge": "abc"}).status_code == 400


def test_the_token_proof_is_the_challenges_hmac_under_the_token(anonymous):
    import hashlib
    import hmac
    challenge = "0123456789abcdef" * 4
    answer = anonymous.get("/token-proof", params={"challenge": challenge})
    assert answer.status_code == 200
    assert answer.json() == {"proof": hmac.new(TOKEN.encode(), challenge.encode(), hashlib.sha256).hexdigest()}
    assert TOKEN not in answer.text
    assert anonymous.get("/token-proof").status_code == 400
    assert anonymous.get("/token-proof", params={"challenge": "x" * 257}).status_code == 400


def test_only_the_desktop_page_may_call_from_a_browser(anonymous):
    preflight = {"access-control-request-method": "POST",
                 "access-control-request-headers": "content-type,x-quillmor-token"}
    ours = anonymous.options("/vector/run", headers={"origin": "quillmor://localhost", **preflight})
    assert ours.status_code == 200
    assert ours.headers["access-control-allow-origin"] == "quillmor://localhost"
    other = anonymous.options("/vector/run", headers={"origin": "https://example.com", **preflight})
    assert "access-control-allow-origin" not in other.headers
    # A refusal still reaches the page, so it can show why.
    refused = anonymous.get("/algorithms", headers={"origin": "quillmor://localhost"})
    assert refused.status_code == 401
    assert refused.headers["access-control-allow-origin"] == "quillmor://localhost"


def test_shutdown_answers_then_ends_the_process(client, monkeypatch):
    signals = []
    monkeypatch.setattr(os, "kill", lambda pid, sig: signals.append((pid, sig)))
    assert client.post("/shutdown").json() == {"status": "stopping"}
    deadline = time.monotonic() + 5
    while not signals and time.monotonic() < deadline:
        time.sleep(0.05)
    assert signals == [(os.getpid(), signal.SIGTERM)]


@pytest.mark.parametrize("family", ["whitebox", "pointcloud", "mssql", "ml",
                                    "sql"])
def test_families_this_server_cannot_run_say_so_and_refuse_work(client, family):
    status = client.get(f"/{family}/status").json()
    assert status["available"] is False
    assert status["message"]
    run = client.post(f"/{family}/run", json={})
    assert run.status_code == 503
    assert run.json() == {"detail": status["message"]}


def test_family_status_extras(client):
    assert client.get("/mssql/status").json()["auth_methods"] == []
    obia = client.get("/obia/status").json()
    assert obia["installing"] is False and set(obia["max_pixels"]) == {"slic", "felzenszwalb"}
    assert client.get("/nosuchfamily/status").status_code == 404


def test_algorithms_list_the_vector_tools(client):
    assert client.get("/vector/status").json() == {"available": True, "message": "Vector tools are ready."}
    listed = client.get("/algorithms").json()["algorithms"]
    assert [a["id"] for a in listed if a["family"] == "vector"] == [
        "vector:buffer", "vector:centroids", "vector:dissolve", "vector:clip", "vector:intersection"]
    buffer = listed[0]
    assert buffer["parameters"][0]["name"] == "distance" and buffer["overlay"] is False


def run(client, tool, geojson, params=None, overlay=None):
    body = {"tool": tool, "geojson": geojson, "params": params or {}}
    if overlay is not None:
        body["overlay"] = overlay
    return client.post("/vector/run", json=body)


def test_buffer_is_metres_on_the_ground_anywhere(client):
    # Lisbon, Cape Town and a point near the pole: far apart in one layer.
    answer = run(client, "buffer", points((-9.14, 38.72), (18.42, -33.92), (10.0, 80.0), kind="city"),
                 {"distance": 10000})
    assert answer.status_code == 200, answer.text
    result = answer.json()
    assert result["feature_count"] == 3
    expected = math.pi * 10000 ** 2
    for feature in result["geojson"]["features"]:
        assert feature["geometry"]["type"] == "Polygon"
        assert feature["properties"]["kind"] == "city"
        assert ground_area(feature["geometry"]) == pytest.approx(expected, rel=0.01)


def test_centroids_dissolve_clip_and_intersection(client):
    squares = collection(square(0, 0, 2, k="a"), square(2, 0, 2, k="a"), square(10, 10, 1, k="b"))
    centroids = run(client, "centroids", collection(square(0, 0, 2))).json()["geojson"]["features"]
    assert centroids[0]["geometry"]["type"] == "Point"
    assert centroids[0]["geometry"]["coordinates"] == pytest.approx([1.0, 1.0], abs=0.01)

    dissolved = run(client, "dissolve", squares, {"field": "k"}).json()
    assert dissolved["feature_count"] == 2
    by_key = {f["properties"]["k"]: shape(f["geometry"]) for f in dissolved["geojson"]["features"]}
    assert by_key["a"].area == pytest.approx(8.0)
    assert run(client, "dissolve", squares).json()["feature_count"] == 1

    line = collection({"type": "Feature", "properties": {"name": "road"},
                       "geometry": {"type": "LineString", "coordinates": [[-1, 1], [5, 1]]}})
    clipped = run(client, "clip", line, overlay=collection(square(0, 0, 2))).json()
    assert clipped["feature_count"] == 1
    assert shape(clipped["geojson"]["features"][0]["geometry"]).length == pytest.approx(2.0)
    assert clipped["geojson"]["features"][0]["properties"]["name"] == "road"

    overlap = run(client, "intersection", collection(square(0, 0, 2, left=1)),
                  overlay=collection(square(1, 1, 2, right=2))).json()
    assert overlap["feature_count"] == 1
    feature = overlap["geojson"]["features"][0]
    assert shape(feature["geometry"]).area == pytest.approx(1.0)
    assert (feature["properties"]["left"], feature["properties"]["right"]) == (1, 2)


@pytest.mark.parametrize("body,status,detail", [
    ({"tool": "explode", "geojson": points((0, 0))}, 400, 'Unknown vector tool "explode".'),
    ({"tool": ["buffer"], "geojson": points((0, 0))}, 400, "Unknown vector tool \"['buffer']\"."),
    ({"tool": "buffer", "geojson": points((0, 0))}, 400, '"distance" must be a number.'),
    ({"tool": "buffer", "geojson": points((0, 0)), "params": {"distance": -5}}, 400,
     '"distance" must be between 0.001 and 2e+07.'),
    ({"tool": "buffer", "geojson": points((0, 0)), "params": {"distance": True}}, 400, '"distance" must be a number.'),
    ({"tool": "buffer", "geojson": {"type": "Feature"}, "params": {"distance": 5}}, 400,
     "The input layer must be a GeoJSON FeatureCollection."),
    ({"tool": "centroids", "geojson": {"type": "FeatureCollection", "features": [{"geometry": None}]}}, 400,
     "The input layer has no features with a geometry."),
    ({"tool": "clip", "geojson": points((0, 0))}, 400, "The overlay layer must be a GeoJSON FeatureCollection."),
    ({"tool": "dissolve", "geojson": points((0, 0)), "params": {"field": "nope"}}, 400,
     'The layer has no field "nope".'),
    ([1, 2], 400, "The request must be a JSON object."),
])
def test_bad_requests_are_refused_with_a_reason(client, body, status, detail):
    answer = client.post("/vector/run", json=body)
    assert (answer.status_code, answer.json()["detail"]) == (status, detail)


def test_dissolve_keeps_the_group_without_a_value_and_whole_numbers(client):
    squares = collection(square(0, 0, 1, k=1, n=5), square(1, 0, 1, k=1, n=6), square(5, 5, 1, k=None, n=7),
                         square(7, 7, 1, k=2, n=8), {"type": "Feature", "properties": {"k": 3}, "geometry": None})
    answer = run(client, "dissolve", squares, {"field": "k"}).json()
    groups = {f["properties"]["k"]: f["properties"]["n"] for f in answer["geojson"]["features"]}
    assert groups == {1: 5, 2: 8, None: 7}
    assert all(type(k) is int for k in groups if k is not None)
    assert answer["dropped_without_geometry"] == 1


def test_a_body_that_is_not_json_is_refused(client):
    answer = client.post("/vector/run", content=b"{not json", headers={"content-type": "application/json"})
    assert (answer.status_code, answer.json()) == (400, {"detail": "The request is not JSON."})


def test_a_distance_that_is_not_finite_is_refused(client):
    body = b'{"tool": "buffer", "geojson": {"type": "FeatureCollection", "features": []}, "params": {"distance": NaN}}'
    answer = client.post("/vector/run", content=body, headers={"content-type": "application/json"})
    assert answer.status_code == 400


def test_health_answers_while_long_buffers_run(client):
    # Four large buffers at once; the probes go out every 50 ms the way the
    # desktop application checks on the server (0.5 s time-out).
    layer = points(*[(i * 0.001, 40 + (i % 50) * 0.001) for i in range(4000)])
    answers = []

    def buffer():
        answers.append(run(client, "buffer", layer, {"distance": 500}).status_code)

    delays = health_delays_while(client, buffer, 4, 0.05)
    assert answers == [200] * 4
    assert len(delays) >= 5
    # Nine in ten within the application's 0.5 s time-out, and none held for
    # a buffer's length (a machine under load may stall any one request).
    assert delays[int(len(delays) * 0.9)] < 0.5, delays
    assert delays[-1] < 3, delays


@pytest.mark.parametrize("distance", [1, 500, 10_000, 100_000])
@pytest.mark.parametrize("where", [(-9.14, 38.72), (18.42, 0.0), (179.9, 60.0), (10.0, 85.0)])
def test_buffer_area_matches_the_circle_on_the_ground(client, distance, where):
    answer = run(client, "buffer", points(where), {"distance": distance}).json()
    geometry = shape(answer["geojson"]["features"][0]["geometry"])
    assert geometry.is_valid
    assert ground_area(geometry) == pytest.approx(math.pi * distance ** 2, rel=0.005)



@pytest.mark.parametrize("distance", [0.001, 0.5, 500, 100_000])
def test_every_corner_of_a_point_buffer_lies_at_the_distance(client, distance):
    # Down to the smallest distance the form allows, the written positions
    # keep each corner at the distance from the point.
    ring = run(client, "buffer", points((-9.14, 38.72)), {"distance": distance}).json()[
        "geojson"]["features"][0]["geometry"]["coordinates"][0]
    lon, lat = zip(*ring)
    _, _, apart = GEOD.inv([-9.14] * len(ring), [38.72] * len(ring), lon, lat)
    assert max(abs(a - distance) for a in apart) <= distance * 1e-3


EARTH = 6_371_008.8


def cap_area(distance: float) -> float:
    return 2 * math.pi * EARTH ** 2 * (1 - math.cos(distance / EARTH))


def test_buffers_across_the_antimeridian_and_around_the_globe(client):
    line = collection({"type": "Feature", "properties": {},
                       "geometry": {"type": "LineString", "coordinates": [[179.5, 10], [180.5, 10]]}})
    across = shape(run(client, "buffer", line, {"distance": 20_000}).json()["geojson"]["features"][0]["geometry"])
    assert across.is_valid and across.geom_type == "MultiPolygon"
    west, _, east, _ = across.bounds
    assert (west, east) == (pytest.approx(-180), pytest.approx(180))
    assert across.contains(shape({"type": "Point", "coordinates": [179.9, 10.1]}))
    assert across.contains(shape({"type": "Point", "coordinates": [-179.9, 9.9]}))

    # Thousands of kilometres: over a pole, and around the far side of the globe.
    for centre, distance, inside, outside in [((0, 0), 5_000_000, (40, 10), (60, 0)),
                                              ((0, 80), 2_000_000, (170, 89), (170, 70)),
                                              ((10, 20), 15_000_000, (100, -60), (-170, -20))]:
        answer = run(client, "buffer", points(centre), {"distance": distance}).json()
        area = shape(answer["geojson"]["features"][0]["geometry"])
        assert area.is_valid, (centre, distance)
        assert area.contains(shape({"type": "Point", "coordinates": list(centre)}))
        assert area.contains(shape({"type": "Point", "coordinates": list(inside)})), (centre, distance)
        assert not area.contains(shape({"type": "Point", "coordinates": list(outside)})), (centre, distance)
        if distance < 10_000_000:
            assert ground_area(area) == pytest.approx(cap_area(distance), rel=0.01), (centre, distance)
        else:  # what is left out: a cap around the antipode
            left_out = box(-180, -90, 180, 90).difference(area)
            assert ground_area(left_out) == pytest.approx(cap_area(math.pi * EARTH - distance), rel=0.01)


@pytest.mark.parametrize("connection,environment,refused", [
    ("host=db.example.org hostaddr=10.1.2.3 dbname=gis", {}, "10.1.2.3"),
    ("postgresql://db.example.org/gis?hostaddr=10.1.2.3", {}, "10.1.2.3"),
    ("host=db.example.org,other.example.org hostaddr=,10.9.9.9", {}, "10.9.9.9"),
    ("dbname=gis", {"PGHOST": "evil.example.net"}, "evil.example.net"),
    ("dbname=gis", {"PGHOSTADDR": "10.1.2.3"}, "10.1.2.3"),
    ("dbname=gis", {}, "localhost"),
    ("host=/var/run/postgresql dbname=gis", {}, "localhost"),
])
def test_the_host_list_checks_where_libpq_connects(client, monkeypatch, connection, environment, refused):
    monkeypatch.setenv("QUILLMOR_POSTGIS_HOSTS", "db.example.org, other.example.org")
    for name in ("PGHOST", "PGHOSTADDR", "PGSERVICE"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    answer = client.post("/postgis/tables", json={"connection": connection})
    assert (answer.status_code, answer.json()["detail"]) == (
        403, f"Connections to {refused} are not allowed by QUILLMOR_POSTGIS_HOSTS.")


def test_a_service_without_a_named_host_is_refused_under_a_host_list(client, monkeypatch):
    monkeypatch.setenv("QUILLMOR_POSTGIS_HOSTS", "db.example.org")
    for name in ("PGHOST", "PGHOSTADDR"):
        monkeypatch.delenv(name, raising=False)
    answer = client.post("/postgis/tables", json={"connection": "service=warehouse"})
    assert answer.status_code == 403 and "service" in answer.json()["detail"]


@pytest.mark.parametrize("connection,environment,file,problem", [
    ("service=quillmor", {"PGSERVICEFILE": "{fifo}"}, "{fifo}", "not a regular file"),
    ("", {"PGSERVICEFILE": "/dev/zero", "PGSERVICE": "quillmor"}, "/dev/zero", "not a regular file"),
    ("service=quillmor", {"PGSERVICEFILE": "{large}"}, "{large}", "the file is larger than 1 MiB"),
    # No service file of the user's: libpq goes on to the system's.
    ("service=quillmor", {"HOME": "{home}", "PGSYSCONFDIR": "{system}"}, "{system}/pg_service.conf",
     "not a regular file"),
])
def test_a_service_file_libpq_would_block_on_is_refused_first(client, monkeypatch, tmp_path, connection, environment,
                                                               file, problem):
    # libpq reads the service file with blocking reads beyond connect_timeout:
    # a FIFO held the worker thread, and the server's shutdown, for ever.
    places = {"fifo": tmp_path / "fifo", "large": tmp_path / "large", "home": tmp_path, "system": tmp_path / "system"}
    os.mkfifo(places["fifo"])
    places["system"].mkdir()
    os.mkfifo(places["system"] / "pg_service.conf")
    with open(places["large"], "wb") as large:
        large.truncate((1 << 20) + 1)
    for name in ("PGSERVICE", "PGSERVICEFILE", "PGSYSCONFDIR"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value.format(**places))
    monkeypatch.setenv("QUILLMOR_POSTGIS_HOSTS", "*")
    answers = []
    asking = threading.Thread(target=lambda: answers.append(
        client.post("/postgis/tables", json={"connection": f"{connection} host=127.0.0.1 connect_timeout=2"})),
        daemon=True)
    asking.start()
    asking.join(30)  # a watchdog, not a measure: without the check the call never answered
    assert answers, "no answer"
    assert answers[0].status_code == 502
    assert answers[0].json()["detail"] == f'Could not connect to PostgreSQL: service file "{file.format(**places)}": ' \
                                          f"{problem}"


@pytest.mark.parametrize("module,path", [
    ("vector_tools", "/vector/run"), ("raster_tools", "/raster/run"), ("segmentation", "/obia/segment"),
    ("postgis", "/postgis/read"), ("conversion", "/conversion/vector-to-vector"), ("source_writer", "/vector/write"),
])
def test_a_route_whose_library_is_missing_says_so_and_never_runs(client, monkeypatch, module, path):
    import importlib

    family = importlib.import_module(f"quillmor_server.app.{module}")
    monkeypatch.setattr(family, "_MISSING", "No module named 'somelib'")
    answer = client.post(path, content=b"{not even json", headers={"content-type": "application/json"})
    assert answer.status_code == 503
    assert answer.json()["detail"].endswith("No module named 'somelib'") or "not have" in answer.json()["detail"]


def split_at_the_antimeridian(utm: int, lat: float, width: float, height: float) -> dict:
    """A width x height metre parcel of UTM zone `utm` astride 180 degrees, as
    GDAL's RFC 7946 GeoJSON writes it: a multipolygon split at the antimeridian."""
    from osgeo import gdal, ogr, osr
    from pyproj import Transformer

    x, y = Transformer.from_crs("EPSG:4326", f"EPSG:{utm}", always_xy=True).transform(180.0, lat)
    reference = osr.SpatialReference()
    reference.ImportFromEPSG(utm)
    memory = gdal.GetDriverByName("Memory").Create("parcel", 0, 0, 0, gdal.GDT_Unknown)
    layer = memory.CreateLayer("parcel", reference, ogr.wkbPolygon)
    feature = ogr.Feature(layer.GetLayerDefn())
    feature.SetGeometry(ogr.CreateGeometryFromWkt(
        f"POLYGON(({x - width / 2} {y - height / 2},{x + width / 2} {y - height / 2},{x + width / 2} {y + height / 2},"
        f"{x - width / 2} {y + height / 2},{x - width / 2} {y - height / 2}))"))
    layer.CreateFeature(feature)
    gdal.VectorTranslate("/vsimem/parcel.geojson", memory, format="GeoJSON", layerCreationOptions=["RFC7946=YES"])
    text = gdal.VSIFOpenL("/vsimem/parcel.geojson", "rb")
    written = json.loads(gdal.VSIFReadL(1, gdal.VSIStatL("/vsimem/parcel.geojson").size, text))
    gdal.VSIFCloseL(text)
    gdal.Unlink("/vsimem/parcel.geojson")
    return written


@pytest.mark.parametrize("utm,lat", [(32760, -17.0), (32660, 65.0), (32701, -45.0)])
def test_a_buffer_of_a_parcel_split_at_the_antimeridian_matches_the_buffer_in_utm(client, utm, lat):
    from pyproj import Transformer
    from shapely.ops import transform as reproject, unary_union

    parcel = split_at_the_antimeridian(utm, lat, 4000, 3000)
    assert parcel["features"][0]["geometry"]["type"] == "MultiPolygon"
    answer = run(client, "buffer", parcel, {"distance": 500})
    assert answer.status_code == 200, answer.text
    ours = shape(answer.json()["geojson"]["features"][0]["geometry"])
    assert ours.is_valid
    # In the UTM zone the two halves join again; 500 m on the ground there is
    # the buffer of the parcel by 500 m times the zone's scale.
    to_utm = Transformer.from_crs("EPSG:4326", f"EPSG:{utm}", always_xy=True).transform
    ours_utm = unary_union([reproject(to_utm, part) for part in getattr(ours, "geoms", [ours])]).buffer(0.01)
    whole = unary_union([reproject(to_utm, shape(g)) for g in [parcel["features"][0]["geometry"]]]).buffer(0.01)
    x, y = whole.centroid.x, whole.centroid.y
    (lon_w, lon_e), (lat_w, lat_e) = Transformer.from_crs(f"EPSG:{utm}", "EPSG:4326", always_xy=True).transform(
        [x - 500, x + 500], [y, y])
    scale = 1000 / GEOD.inv(lon_w, lat_w, lon_e, lat_e)[2]
    reference = whole.buffer(500 * scale, resolution=16)
    assert ours_utm.geom_type == "Polygon"
    assert ours_utm.area == pytest.approx(reference.area, rel=0.005)
    west, _, east, _ = ours_utm.bounds
    assert east - west == pytest.approx(4000 + 1000 * scale, rel=0.002)
    assert ours_utm.symmetric_difference(reference).area < 0.005 * reference.area


def test_dissolve_keeps_each_groups_first_feature_whole_and_says_so(client):
    # The first feature of group "a" has no name; the second has one. The
    # merged feature is the first one's: pid 1, and no name.
    squares = collection(square(0, 0, 1, k="a", pid=1, name=None), square(1, 0, 1, k="a", pid=2, name="second"),
                         square(5, 5, 1, k="b", pid=3, name="only"), square(9, 9, 1, k=None, pid=None, name="x"),
                         square(9, 0, 1, k=None, pid=5, name=None))
    answer = run(client, "dissolve", squares, {"field": "k"}).json()
    groups = {f["properties"]["k"]: f["properties"] for f in answer["geojson"]["features"]}
    assert groups == {"a": {"k": "a", "pid": 1, "name": None}, "b": {"k": "b", "pid": 3, "name": "only"},
                      None: {"k": None, "pid": None, "name": "x"}}
    assert answer["note"] == "Each merged feature keeps the fields of the first feature of its group."
    assert "first feature" in [a for a in client.get("/algorithms").json()["algorithms"]
                               if a["id"] == "vector:dissolve"][0]["description"]


@pytest.mark.parametrize("tool,layer,params,overlay,detail", [
    ("clip", collection(square(0, 0, 2)), {},
     collection({"type": "Feature", "properties": {}, "geometry": {"type": "LineString", "coordinates": [[0, 0], [3, 3]]}}),
     "Clip needs an overlay layer of polygons; the overlay layer holds only lines."),
    ("dissolve", collection(square(0, 0, 1, tags=["a", "b"]), square(1, 0, 1, tags=["a"])), {"field": "tags"}, None,
     'The field "tags" holds lists or objects; features can be merged by a field of texts, numbers or true/false '
     "values only."),
])
def test_input_a_tool_cannot_use_is_named_plainly(client, tool, layer, params, overlay, detail):
    answer = run(client, tool, layer, params, overlay)
    assert (answer.status_code, answer.json()["detail"]) == (400, detail)


def distances_to_lines(lines, lon, lat, spacing: float):
    """Ground distances from the positions (lon, lat) to lines whose edges run
    straight in longitude and latitude: the nearest of samples `spacing`
    metres apart, then the nearest of fine samples around it."""
    from scipy.spatial import cKDTree

    samples, neighbours = [], []
    for line in lines:
        line = numpy.asarray(line, dtype="float64")
        for a, b in zip(line[:-1], line[1:]):
            _, _, length = GEOD.inv(a[0], a[1], b[0], b[1])
            steps = max(1, math.ceil(length / spacing))
            edge = a + (b - a) * (numpy.arange(steps + 1)[:, None] / steps)
            samples.append(edge)
            # The span around each sample that holds the nearest point when that sample is the nearest one.
            neighbours.append(numpy.stack([numpy.vstack([edge[:1], edge[:-1]]), numpy.vstack([edge[1:], edge[-1:]])], 1))
    samples, neighbours = numpy.vstack(samples), numpy.vstack(neighbours)

    def unit(x, y):
        x, y = numpy.radians(x), numpy.radians(y)
        return numpy.column_stack([numpy.cos(y) * numpy.cos(x), numpy.cos(y) * numpy.sin(x), numpy.sin(y)])

    _, nearest = cKDTree(unit(samples[:, 0], samples[:, 1])).query(unit(lon, lat))
    fine = numpy.linspace(0, 1, 41)[None, :, None]
    spans = neighbours[nearest]
    points = spans[:, 0, None, :] + (spans[:, 1, None, :] - spans[:, 0, None, :]) * fine
    count = points.shape[1]
    _, _, apart = GEOD.inv(numpy.repeat(lon, count), numpy.repeat(lat, count),
                           points[:, :, 0].ravel(), points[:, :, 1].ravel())
    return apart.reshape(len(lon), count).min(axis=1)


def box_ring(west, south, east, north):
    return [[west, south], [east, south], [east, north], [west, north], [west, south]]


@pytest.mark.parametrize("geometry,distance", [
    ({"type": "LineString", "coordinates": [[-100, 40], [100, 40]]}, 1_000),
    ({"type": "Polygon", "coordinates": [box_ring(30, 50, 180, 70)]}, 10_000),
    ({"type": "LineString", "coordinates": [[-122.4, 37.8], [-104.99, 39.74], [-87.63, 41.88], [-74.0, 40.7]]}, 50_000),
    ({"type": "MultiPoint", "coordinates": [[-70, -30], [120, 60]]}, 2_000),
])
def test_every_corner_of_a_wide_buffer_lies_at_the_distance(client, geometry, distance):
    layer = collection({"type": "Feature", "properties": {}, "geometry": geometry})
    area = shape(run(client, "buffer", layer, {"distance": distance}).json()["geojson"]["features"][0]["geometry"])
    assert area.is_valid
    corners = numpy.vstack([numpy.asarray(ring.coords) for polygon in getattr(area, "geoms", [area])
                            for ring in [polygon.exterior, *polygon.interiors]])
    # Corners on the antimeridian are where the area was cut to stay within -180..180, not its edge.
    corners = corners[numpy.abs(corners[:, 0]) < 180 - 1e-9]
    feature = shape(geometry)
    if feature.geom_type == "Polygon":
        lines = [feature.exterior.coords]
    elif feature.geom_type == "MultiPoint":
        lines = [[p.coords[0], p.coords[0]] for p in feature.geoms]
    else:
        lines = [feature.coords]
    apart = distances_to_lines(lines, corners[:, 0], corners[:, 1], distance / 5)
    worst = numpy.abs(apart - distance).max() / distance
    assert worst <= 0.005, (apart.min(), apart.max())
