"""Vector tools on GeoJSON (longitude and latitude, WGS 84), with GeoPandas
and Shapely. POST "/vector/run" takes {"tool", "geojson", "params",
"overlay"} and answers {"geojson", "feature_count"}.

Distances are metres on the ground: each feature is buffered in an
azimuthal equidistant projection centred on it, so a buffer is as wide in
Lisbon as in Cape Town whatever the extent of the layer."""
import json
import math

from fastapi import APIRouter, Request

from .requests import json_object, refused, unavailable

try:
    import geopandas
    import pyproj
    from shapely.geometry import mapping, shape
    from shapely.ops import transform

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
        "description": "Merges the features into one, or into one per value of a field.",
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


def _frame(value, what: str):
    if not isinstance(value, dict) or value.get("type") != "FeatureCollection" or not isinstance(
            value.get("features"), list):
        raise ToolError(f"The {what} must be a GeoJSON FeatureCollection.")
    if len(value["features"]) > MAX_FEATURES:
        raise ToolError(f"The {what} has more than {MAX_FEATURES} features.")
    features = [f for f in value["features"] if isinstance(f, dict) and isinstance(f.get("geometry"), dict)]
    if not features:
        raise ToolError(f"The {what} has no features with a geometry.")
    try:
        frame = geopandas.GeoDataFrame.from_features(features, crs="EPSG:4326")
    except Exception as error:
        raise ToolError(f"The {what} holds a geometry that cannot be read: {error}") from error
    return frame[~frame.geometry.is_empty]


def _local_projection(geometry):
    """Forward and back transforms of an equidistant projection centred on `geometry`."""
    centre = geometry.envelope.centroid
    local = pyproj.CRS.from_proj4(f"+proj=aeqd +lat_0={centre.y} +lon_0={centre.x} +datum=WGS84 +units=m")
    forward = pyproj.Transformer.from_crs("EPSG:4326", local, always_xy=True).transform
    back = pyproj.Transformer.from_crs(local, "EPSG:4326", always_xy=True).transform
    return forward, back


def _per_feature(frame, change):
    geometries = []
    for geometry in frame.geometry:
        forward, back = _local_projection(geometry)
        geometries.append(transform(back, change(transform(forward, geometry))))
    return frame.set_geometry(geopandas.GeoSeries(geometries, index=frame.index, crs="EPSG:4326"))


def _number(params: dict, name: str, low: float, high: float) -> float:
    value = params.get(name)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ToolError(f'"{name}" must be a number.')
    if not low <= value <= high:
        raise ToolError(f'"{name}" must be between {low:g} and {high:g}.')
    return float(value)


def _run(tool: str, frame, params: dict, overlay):
    if tool == "buffer":
        distance = _number(params, "distance", 0.001, 20_000_000)
        return _per_feature(frame, lambda g: g.buffer(distance, resolution=16))
    if tool == "centroids":
        return _per_feature(frame, lambda g: g.centroid)
    if tool == "dissolve":
        field = params.get("field") or ""
        if not isinstance(field, str):
            raise ToolError('"field" must be a text.')
        if field and field not in frame.columns:
            raise ToolError(f'The layer has no field "{field}".')
        merged = frame.dissolve(by=field) if field else frame[["geometry"]].dissolve()
        return merged.reset_index() if field else merged.reset_index(drop=True)
    if tool == "clip":
        return geopandas.clip(frame, overlay.unary_union)
    if tool == "intersection":
        return geopandas.overlay(frame, overlay, how="intersection", keep_geom_type=False)
    raise ToolError(f'Unknown vector tool "{tool}".')


@router.get("/vector/status")
def vector_status() -> dict:
    return status()


@router.post("/vector/run")
async def run(request: Request):
    if _MISSING:
        return unavailable(status()["message"])
    try:
        body = await json_object(request)
    except ValueError as error:
        return refused(error)
    tool = body.get("tool")
    try:
        if not isinstance(tool, str) or tool not in TOOLS:
            raise ToolError(f'Unknown vector tool "{tool}".')
        params = body.get("params") or {}
        if not isinstance(params, dict):
            raise ToolError('"params" must be an object.')
        frame = _frame(body.get("geojson"), "input layer")
        overlay = _frame(body.get("overlay"), "overlay layer") if TOOLS[tool]["overlay"] else None
        result = _run(tool, frame, params, overlay)
    except ToolError as error:
        return refused(error)
    except Exception as error:  # a geometry the library refuses: the user's data, not a server fault
        return refused(f"The {TOOLS[tool]['name']} tool failed: {error}", 422)
    result = result[~result.geometry.is_empty & result.geometry.notna()]
    return {"geojson": json.loads(result.to_json(na="null")), "feature_count": int(len(result))}
