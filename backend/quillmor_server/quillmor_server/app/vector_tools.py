"""Vector tools on GeoJSON (longitude and latitude, WGS 84), with GeoPandas
and Shapely. POST "/vector/run" takes {"tool", "geojson", "params",
"overlay"} and answers {"geojson", "feature_count"}.

Distances are metres on the ground: each feature is buffered in an
azimuthal equidistant projection centred on it, so a buffer is as wide in
Lisbon as in Cape Town whatever the extent of the layer. A feature too wide
for one such projection is buffered in pieces, each in its own."""
import json
import math
from typing import Any, ClassVar, Literal, Optional

from fastapi import APIRouter, Request
from fastapi.responses import Response

from .jobs import plain_text
from .requests import Body, Options, RequestError, parse_object, refused, requires
from .workers import in_process

try:
    import geopandas
    import numpy
    import pandas
    import pyproj
    from shapely import affinity
    from shapely.geometry import LineString, Polygon, box, mapping, shape
    from shapely.ops import transform, unary_union
    from shapely.validation import make_valid

    _MISSING = None
except ImportError as error:  # the status route says what is missing
    _MISSING = str(error)

router = APIRouter()

# Tools and the parameters their forms show.
TOOLS = {
    "buffer": {
        "name": "Buffer",
        "description": "Areas within a distance of each feature.",
        "parameters": [{"name": "distance", "label": "Distance (metres)", "type": "number", "default": 1000,
                        "min": 0.001, "max": 20000000}],
        "overlay": False,
    },
    "centroids": {
        "name": "Centroids",
        "description": "The centre point of each feature.",
        "parameters": [],
        "overlay": False,
    },
    "dissolve": {
        "name": "Dissolve",
        "description": "Merges the features into one, or into one per value of a field; each merged feature keeps "
                       "the fields of the first feature of its group.",
        "parameters": [{"name": "field", "label": "Field (optional)", "type": "field", "default": ""}],
        "overlay": False,
    },
    "clip": {
        "name": "Clip",
        "description": "The parts of the features inside the overlay layer's areas.",
        "parameters": [],
        "overlay": True,
    },
    "intersection": {
        "name": "Intersection",
        "description": "The overlaps of the features with the overlay layer's, with the fields of both.",
        "parameters": [],
        "overlay": True,
    },
}
MAX_FEATURES = 200_000
DISSOLVE_NOTE = "Each merged feature keeps the fields of the first feature of its group."


class ToolError(ValueError):
    """A request the tool cannot run; its text is shown to the user."""


def status() -> dict:
    if _MISSING:
        return {"available": False, "message": "Vector tools need GeoPandas and Shapely: " + _MISSING}
    return {"available": True, "message": "Vector tools are ready."}


def algorithms() -> list:
    return [{"id": "vector:" + tool_id, "family": "vector", "tool": tool_id, "name": tool["name"],
             "description": tool["description"], "parameters": tool["parameters"], "overlay": tool["overlay"]}
            for tool_id, tool in TOOLS.items()]


def _features(value, what: str) -> list:
    """The features of a layer that have a geometry."""
    if not isinstance(value, dict) or value.get("type") != "FeatureCollection" or not isinstance(
            value.get("features"), list):
        raise ToolError(f"The {what} must be a GeoJSON FeatureCollection.")
    if len(value["features"]) > MAX_FEATURES:
        raise ToolError(f"The {what} has more than {MAX_FEATURES} features.")
    features = [f for f in value["features"] if isinstance(f, dict) and isinstance(f.get("geometry"), dict)]
    if not features:
        raise ToolError(f"The {what} has no features with a geometry.")
    return features


def _frame(value, what: str):
    features = _features(value, what)
    try:
        frame = geopandas.GeoDataFrame.from_features(features, crs="EPSG:4326")
    except Exception as error:
        raise ToolError(f"The {what} holds a geometry that cannot be read: {plain_text(error)}") from error
    frame = frame[~frame.geometry.is_empty]
    frame.attrs["integer_fields"] = _integer_fields(features)
    return frame


def _local_projection(geometry):
    """Forward and back transforms of an equidistant projection centred on
    `geometry`. The projection is written as a PROJ pipeline, which builds in
    a tenth of a millisecond (a CRS and transformers looked up in PROJ's
    database took about 30); "+over" keeps the longitudes that come back
    continuous across the antimeridian, so the caller can cut them there."""
    lon, lat = _centre(geometry)
    projection = pyproj.Transformer.from_pipeline(
        "+proj=pipeline +step +proj=unitconvert +xy_in=deg +xy_out=rad"
        f" +step +proj=aeqd +lat_0={lat!r} +lon_0={lon!r} +ellps=WGS84 +over")

    def forward(x, y, z=None):
        return projection.transform(x, y)

    def back(x, y, z=None):
        return projection.transform(x, y, direction="INVERSE")

    return forward, back


def _centre(geometry) -> tuple:
    """The centre of the geometry's extent, its longitudes unwrapped across
    the antimeridian where that makes the extent narrower: a feature split
    at 180 degrees (as RFC 7946 GeoJSON writes one) has parts near 180 and
    near -180, and its plain extent is centred on longitude 0."""
    west, south, east, north = geometry.bounds
    if east - west > 180:
        unwrapped = transform(lambda x, y, z=None: (numpy.where(numpy.asarray(x) < 0, numpy.asarray(x) + 360, x), y),
                              geometry)
        u_west, _, u_east, _ = unwrapped.bounds
        if u_east - u_west < east - west:
            middle = (u_west + u_east) / 2
            return (middle - 360 if middle > 180 else middle), (south + north) / 2
    return (west + east) / 2, (south + north) / 2


WORLD = (-180.0, -90.0, 180.0, 90.0)
GEOD = pyproj.Geod(ellps="WGS84") if _MISSING is None else None
SEGMENTS = 64
# Buffers wider than this may reach around the far side of the globe.
FAR = 1_000_000


def _ring_region(ring, back):
    """The area a ring of the local projection encloses, in longitude and
    latitude with longitudes unwrapped (they may pass 180); a ring that goes
    once around a pole is closed through that pole."""
    lon, lat = back(*ring.xy)
    lon = numpy.degrees(numpy.unwrap(numpy.radians(numpy.asarray(lon))))
    lat = numpy.asarray(lat)
    points = list(zip(lon, lat))
    if abs(lon[-1] - lon[0]) > 180:
        pole = 90.0 if lat.mean() > 0 else -90.0
        points += [(lon[-1], pole), (lon[0], pole)]
    region = Polygon(points)
    return region if region.is_valid else make_valid(region)


def _on_the_globe(region):
    """A region with unwrapped longitudes cut at the antimeridian and moved into -180..180."""
    west, _, east, _ = region.bounds
    if -180 <= west and east <= 180:
        return region
    pieces = []
    for turn in (-720, -360, 0, 360, 720):
        part = region.intersection(box(turn - 180, -90, turn + 180, 90))
        if not part.is_empty:
            pieces.append(affinity.translate(part, -turn, 0))
    return unary_union(pieces) if pieces else Polygon()


def _buffer_on_the_globe(geometry, distance: float):
    forward, back = _local_projection(geometry)
    local = transform(forward, geometry).buffer(distance, resolution=16)
    parts = getattr(local, "geoms", [local])
    areas = []
    for part in parts:
        outside = _on_the_globe(_ring_region(part.exterior, back))
        holes = [_on_the_globe(_ring_region(hole, back)) for hole in part.interiors]
        areas.append(outside.difference(unary_union(holes)) if holes else outside)
    area = areas[0] if len(areas) == 1 else unary_union(areas)
    # Every buffer holds what it was built around: a ring around the far side
    # of the globe (a distance of thousands of kilometres) encloses the rest of it.
    if distance > FAR and not area.is_empty and not area.buffer(1e-9).contains(geometry.representative_point()):
        area = box(*WORLD).difference(area)
    return area if area.is_valid else make_valid(area)


# A feature that reaches farther than half of this from its centre is
# buffered in pieces of about this length: an equidistant projection
# stretches distances across the direction of its centre by about
# (r/R)^2/6 at r from it (0.5 % at 1,100 km), so one projection for a
# continent-wide feature makes its buffer narrow at the far ends.
PIECE = 200_000.0


def _simple_parts(geometry):
    """The points, lines and polygons a geometry is made of."""
    for part in getattr(geometry, "geoms", [geometry]):
        if hasattr(part, "geoms"):
            yield from _simple_parts(part)
        elif not part.is_empty:
            yield part


def _lines_of(part) -> list:
    """The position rows of a point, a line or a polygon's rings."""
    lines = [part.exterior, *part.interiors] if part.geom_type == "Polygon" else [part]
    return [numpy.asarray(line.coords, dtype="float64")[:, :2] for line in lines]


def _coordinates(geometry) -> numpy.ndarray:
    """All positions of a geometry (longitude, latitude), as rows."""
    rows = [line for part in _simple_parts(geometry) for line in _lines_of(part)]
    return numpy.vstack(rows) if rows else numpy.empty((0, 2))


def _is_wide(geometry) -> bool:
    positions = _coordinates(geometry)
    if len(positions) == 0:
        return False
    lon, lat = _centre(geometry)
    _, _, reach = GEOD.inv(numpy.full(len(positions), lon), numpy.full(len(positions), lat),
                           positions[:, 0], positions[:, 1])
    return float(numpy.max(reach)) > PIECE / 2


def _line_pieces(positions: numpy.ndarray, step: float) -> list:
    """A line (its positions) as lines of about PIECE metres each, end to
    end. Each edge is first cut into edges of at most `step` metres along
    its straight course in longitude and latitude, the course the map
    draws, so a piece's projection bends none of it noticeably."""
    start, end = positions[:-1], positions[1:]
    _, _, lengths = GEOD.inv(start[:, 0], start[:, 1], end[:, 0], end[:, 1])
    cuts = numpy.maximum(1, numpy.ceil(lengths / step).astype("int64"))
    dense = [start[i] + (end[i] - start[i]) * (numpy.arange(cuts[i])[:, None] / cuts[i]) for i in range(len(start))]
    dense = numpy.vstack(dense + [positions[-1:]])
    _, _, edges = GEOD.inv(dense[:-1, 0], dense[:-1, 1], dense[1:, 0], dense[1:, 1])
    along = numpy.concatenate([[0.0], numpy.cumsum(edges)])
    count = max(1, math.ceil(along[-1] / PIECE))
    bounds = numpy.searchsorted(along, numpy.linspace(0, along[-1], count + 1)[1:-1])
    indices = [0] + [int(b) for b in bounds] + [len(dense) - 1]
    return [LineString(dense[a:b + 1]) for a, b in zip(indices, indices[1:]) if b > a]


def _buffer_in_pieces(geometry, distance: float):
    """The buffer of a wide feature: the union of its areas as they are and
    of the buffers of its points and of its lines and rings cut in pieces."""
    # Edges cut this fine bend, in a piece's projection, by at most about
    # a thousandth of the distance (within a few hundred metres of the poles).
    step = min(20_000.0, max(100.0, math.sqrt(0.004 * 6_371_000 * distance)))
    kept, pieces = [], []
    for part in _simple_parts(geometry):
        if part.geom_type == "Point":
            pieces.append(part)
            continue
        if part.geom_type == "Polygon":
            kept.append(_on_the_globe(part))
        for positions in _lines_of(part):
            pieces += _line_pieces(positions, step)
    area = unary_union([_buffer_on_the_globe(piece, distance) for piece in pieces] + kept)
    return area if area.is_valid else make_valid(area)


def _point_buffers(lon, lat, distance: float) -> list:
    """Geodesic circles around many points at once: each ring is the points
    at `distance` metres along 64 bearings, counter-clockwise, computed on the
    WGS 84 ellipsoid in one vectorised call, and answered as the JSON text of
    its positions. A ring answers None when it reaches over a pole or across
    the antimeridian; those take the general path."""
    count = len(lon)
    bearings = numpy.linspace(360.0, 0.0, SEGMENTS + 1)
    x, y, _ = GEOD.fwd(numpy.repeat(lon, SEGMENTS + 1), numpy.repeat(lat, SEGMENTS + 1),
                       numpy.tile(bearings, count), numpy.full(count * (SEGMENTS + 1), distance))
    x, y = x.reshape(count, SEGMENTS + 1), y.reshape(count, SEGMENTS + 1)
    x = lon[:, None] + (x - lon[:, None] + 180.0) % 360.0 - 180.0
    x[:, -1], y[:, -1] = x[:, 0], y[:, 0]
    _, _, to_north = GEOD.inv(lon, lat, lon, numpy.full(count, 90.0))
    _, _, to_south = GEOD.inv(lon, lat, lon, numpy.full(count, -90.0))
    simple = (numpy.minimum(to_north, to_south) > distance) & (x.min(axis=1) >= -180) & (x.max(axis=1) <= 180)
    texts = _positions_text(numpy.where(simple[:, None], x, 0.0), numpy.where(simple[:, None], y, 0.0),
                            _decimals(distance))
    return [texts[i] if simple[i] else None for i in range(count)]


def _decimals(distance: float) -> int:
    """Decimals of a degree that place a ring's positions within a
    ten-thousandth of the buffer's distance: 7 (about a centimetre) for
    500 m, 12 for a millimetre."""
    return min(12, max(7, math.ceil(math.log10(1e4 * 111_320 / distance))))


def _number_bytes(values, decimals: int):
    """Numbers of at most three whole digits as fixed-width JSON text
    ("-  9.1400000"), one row of bytes each; the spaces are dropped later."""
    scaled = numpy.rint(numpy.abs(values) * 10.0 ** decimals).astype("int64")
    text = numpy.full(values.shape + (5 + decimals,), ord(" "), dtype="uint8")
    text[..., 0] = numpy.where((values < 0) & (scaled > 0), ord("-"), ord(" "))
    text[..., 4] = ord(".")
    # Digits from the last decimal leftwards.
    for place in range(4 + decimals, 0, -1):
        if place == 4:
            continue
        scaled, digit = numpy.divmod(scaled, 10)
        # Leading zeros of the whole part stay blank; the units digit is always written.
        text[..., place] = ord("0") + digit if place >= 3 else numpy.where(
            (scaled > 0) | (digit > 0), ord("0") + digit, ord(" "))
    return text


def _positions_text(x, y, decimals: int) -> list:
    """The JSON text of each row of positions ("[x,y],[x,y],..."), written
    by numpy: 390,000 positions turned into Python lists and floats and then
    encoded one by one took most of a large buffer's time."""
    width = 5 + decimals
    cells = numpy.empty(x.shape + (2 * width + 4,), dtype="uint8")
    cells[..., 0] = ord("[")
    cells[..., 1:1 + width] = _number_bytes(x, decimals)
    cells[..., 1 + width] = ord(",")
    cells[..., 2 + width:2 + 2 * width] = _number_bytes(y, decimals)
    cells[..., -2] = ord("]")
    cells[..., -1] = ord(",")
    cells[..., -1, -1] = ord("\n")  # ends each row
    return cells.tobytes().replace(b" ", b"").decode("ascii").split("\n")[:-1]


def _buffer_features(features: list, distance: float) -> list:
    """The buffered features as JSON texts: points in one vectorised pass,
    other geometries (and points whose circle needs cutting) one by one."""
    rings = [None] * len(features)
    points = [i for i, f in enumerate(features) if f["geometry"].get("type") == "Point"
              and _is_position(f["geometry"].get("coordinates"))]
    if points:
        where = numpy.array([features[i]["geometry"]["coordinates"][:2] for i in points], dtype="float64")
        for i, ring in zip(points, _point_buffers(where[:, 0], where[:, 1], distance)):
            rings[i] = ring
    answer = []
    for feature, ring in zip(features, rings):
        if ring is None:
            try:
                source = shape(feature["geometry"])
            except Exception as error:
                raise ToolError(f"The input layer holds a geometry that cannot be read: {plain_text(error)}") from error
            if source.is_empty:
                continue
            buffered = _buffer_in_pieces(source, distance) if _is_wide(source) else _buffer_on_the_globe(source, distance)
            geometry = json.dumps(mapping(buffered))
        else:
            geometry = '{"type": "Polygon", "coordinates": [[' + ring + ']]}'
        known = f', "id": {json.dumps(feature["id"])}' if "id" in feature else ""
        answer.append(f'{{"type": "Feature", "properties": {json.dumps(feature.get("properties") or {})}, '
                      f'"geometry": {geometry}{known}}}')
    return answer


def _integer_fields(features: list) -> set:
    """The fields whose values are all whole numbers (or empty)."""
    found, other = set(), set()
    for feature in features:
        for name, value in (feature.get("properties") or {}).items():
            if isinstance(value, int) and not isinstance(value, bool):
                found.add(name)
            elif value is not None:
                other.add(name)
    return found - other


def _integers_kept(features: list, *frames) -> list:
    """Whole-number fields stay whole numbers: a table column with an empty
    value holds floats, which would write 3 as 3.0."""
    integers = set().union(*(frame.attrs.get("integer_fields", set()) for frame in frames if frame is not None))
    for feature in features:
        properties = feature.get("properties") or {}
        for name in integers & set(properties):
            if isinstance(properties[name], float) and properties[name].is_integer():
                properties[name] = int(properties[name])
    return features


def _is_position(value) -> bool:
    return (isinstance(value, list) and len(value) >= 2 and all(
        isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v) for v in value[:2]))


def _per_feature(frame, change):
    geometries = []
    for geometry in frame.geometry:
        geometries.append(change(geometry))
    return frame.set_geometry(geopandas.GeoSeries(geometries, index=frame.index, crs="EPSG:4326"))


def _centroid(geometry):
    forward, back = _local_projection(geometry)
    return transform(back, transform(forward, geometry).centroid)


def _dissolve(frame, field: str):
    """One feature per value of the field (features whose field is empty make
    a group of their own), in the order the values first appear. A merged
    feature keeps all the fields of its group's first feature, never some
    from one feature and some from another."""
    values = frame[field]
    if any(isinstance(value, (list, dict)) for value in values):
        raise ToolError(f'The field "{field}" holds lists or objects; features can be merged by a field of texts, '
                        "numbers or true/false values only.")
    groups, _ = pandas.factorize(values, use_na_sentinel=False)
    # Groups are numbered in the order they first appear; a stable sort puts
    # each group's rows together, in their own order, in one pass.
    order = numpy.argsort(groups, kind="stable")
    split = numpy.split(order, numpy.flatnonzero(numpy.diff(groups[order])) + 1) if len(order) else []
    firsts = [rows[0] for rows in split]
    areas = [unary_union(list(frame.geometry.iloc[rows])) for rows in split]
    merged = frame.iloc[firsts].reset_index(drop=True)
    return merged.set_geometry(geopandas.GeoSeries(areas, index=merged.index, crs=frame.crs))


KINDS = {"Point": "points", "MultiPoint": "points", "LineString": "lines", "MultiLineString": "lines",
         "LinearRing": "lines"}


def _areas(overlay, tool: str):
    """The polygons of the overlay layer, merged; ToolError when it has none."""
    polygons = [g for g in overlay.geometry if g.geom_type in ("Polygon", "MultiPolygon")]
    if not polygons:
        kinds = sorted({KINDS.get(g.geom_type, "geometry collections") for g in overlay.geometry})
        raise ToolError(f"{tool} needs an overlay layer of polygons; the overlay layer holds only "
                        f"{' and '.join(kinds)}.")
    return unary_union(polygons)


def _number(params: dict, name: str, low: float, high: float) -> float:
    value = params.get(name)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ToolError(f'"{name}" must be a number.')
    if not low <= value <= high:
        raise ToolError(f'"{name}" must be between {low:g} and {high:g}.')
    return float(value)


def _run(tool: str, frame, params: dict, overlay):
    if tool == "centroids":
        return _per_feature(frame, _centroid)
    if tool == "dissolve":
        field = params.get("field") or ""
        if not isinstance(field, str):
            raise ToolError('"field" must be a text.')
        if field and field not in frame.columns:
            raise ToolError(f'The layer has no field "{field}".')
        return _dissolve(frame, field) if field else frame[["geometry"]].dissolve().reset_index(drop=True)
    if tool == "clip":
        return geopandas.clip(frame, _areas(overlay, "Clip"))
    if tool == "intersection":
        return geopandas.overlay(frame, overlay, how="intersection", keep_geom_type=False)
    raise ToolError(f'Unknown vector tool "{tool}".')


@router.get("/vector/status")
def vector_status() -> dict:
    return status()


@router.post("/vector/run", dependencies=requires(status))
async def run(request: Request):
    status_code, text = await in_process(answer_bytes, await request.body())
    return Response(text, status_code=status_code, media_type="application/json")


class Run(Body):
    tool: Literal[tuple(TOOLS)]
    params: Optional[Options] = None
    # The layers are checked by the tool that reads them.
    geojson: Any = None
    overlay: Any = None

    refusals: ClassVar[dict] = {"tool": 'Unknown vector tool "{value}".', "params": '"params" must be an object.'}


def answer_bytes(raw: bytes) -> tuple:
    """The status and JSON body of "/vector/run" for a request body; runs in a worker process."""
    try:
        answer = _answer(Run.read(parse_object(raw)))
    except RequestError as error:
        answer = refused(error)
    return answer.status_code, answer.body


def _answer(body: Run):
    tool, params = body.tool, body.params or {}
    try:
        if tool == "buffer":
            distance = _number(params, "distance", 0.001, 20_000_000)
            texts = _buffer_features(_features(body.geojson, "input layer"), distance)
        else:
            frame = _frame(body.geojson, "input layer")
            overlay = _frame(body.overlay, "overlay layer") if TOOLS[tool]["overlay"] else None
            result = _run(tool, frame, params, overlay)
            result = result[~result.geometry.is_empty & result.geometry.notna()]
            features = _integers_kept(json.loads(result.to_json(na="null"))["features"], frame, overlay)
            # Written out one feature at a time: one large encoding call
            # would hold the interpreter for its whole length.
            texts = [json.dumps(feature) for feature in features]
    except ToolError as error:
        return refused(error)
    except Exception as error:  # a geometry the library refuses: the user's data, not a server fault
        return refused(f"The {TOOLS[tool]['name']} tool failed: {plain_text(error)}", 422)
    text = ",".join(texts)
    dropped = sum(1 for f in body.geojson["features"] if not (isinstance(f, dict) and isinstance(f.get("geometry"), dict)))
    note = f', "note": {json.dumps(DISSOLVE_NOTE)}' if tool == "dissolve" and params.get("field") else ""
    return Response(f'{{"geojson": {{"type": "FeatureCollection", "features": [{text}]}}, '
                    f'"feature_count": {len(texts)}, "dropped_without_geometry": {dropped}{note}}}',
                    media_type="application/json")
