"""Raster tools with rasterio, each run as a job of the conversion jobs (the
page follows them on "/conversion/jobs/{id}").

POST "/raster/run" takes {"tool", "input_path", "params", "output_path"}:
the raster the user picked, the tool's parameters, and, when given, where
the result is also saved. The result is a GeoTIFF in the job's folder."""
import functools
import math
import os
from typing import ClassVar, Literal, Optional

from fastapi import APIRouter, Request
from pydantic import StrictStr

from . import jobs, offline, paths
from .requests import Body, Options, Path, off_loop_with_body, refused, requires
from .jobs import JobError

try:
    import numpy
    import rasterio
    from rasterio.warp import Resampling, calculate_default_transform, reproject, transform_bounds
    from rasterio.windows import Window, from_bounds

    offline.keep_gdal_offline()
    _MISSING = None
except ImportError as error:
    _MISSING = str(error)

router = APIRouter()

# Larger rasters than this are refused rather than read whole into memory.
MAX_PIXELS = 400_000_000
RESAMPLING = ("nearest", "bilinear", "cubic", "average")
METRES_PER_DEGREE = 111_320.0

TOOLS = {
    "reproject": {"name": "Reproject", "description": "The raster in another coordinate system.",
                  "parameters": [{"name": "target_srs", "label": "Target system", "type": "text",
                                  "default": "EPSG:4326"},
                                 {"name": "resampling", "label": "Resampling", "type": "choice",
                                  "choices": list(RESAMPLING), "default": "nearest"}]},
    "clip": {"name": "Clip to box", "description": "The part of the raster inside a longitude and latitude box.",
             "parameters": [{"name": name, "label": label, "type": "number", "default": default}
                            for name, label, default in (("west", "West", -180), ("south", "South", -90),
                                                         ("east", "East", 180), ("north", "North", 90))]},
    "hillshade": {"name": "Hillshade", "description": "Shaded relief of an elevation band (metres).",
                  "parameters": [{"name": "azimuth", "label": "Light from (degrees)", "type": "number",
                                  "default": 315, "min": 0, "max": 360},
                                 {"name": "altitude", "label": "Light height (degrees)", "type": "number",
                                  "default": 45, "min": 0, "max": 90},
                                 {"name": "z_factor", "label": "Vertical exaggeration", "type": "number",
                                  "default": 1, "min": 0.001, "max": 1000},
                                 {"name": "band", "label": "Band", "type": "number", "default": 1, "min": 1}]},
    "normalized_difference": {"name": "Normalized difference",
                              "description": "(A - B) / (A + B) of two bands, such as NDVI from near infrared "
                                             "and red.",
                              "parameters": [{"name": "band_a", "label": "Band A", "type": "number", "default": 4,
                                              "min": 1},
                                             {"name": "band_b", "label": "Band B", "type": "number", "default": 3,
                                              "min": 1}]},
}


class ToolError(ValueError):
    """A request the tool cannot run; its text is shown to the user."""


def status() -> dict:
    if _MISSING:
        return {"available": False, "message": "Raster tools need rasterio: " + _MISSING}
    return {"available": True, "message": "Raster tools are ready: " + ", ".join(t["name"] for t in TOOLS.values())
            + "."}


def algorithms() -> list:
    return [{"id": "raster:" + tool_id, "family": "raster", "tool": tool_id, "name": tool["name"],
             "description": tool["description"], "parameters": tool["parameters"]}
            for tool_id, tool in TOOLS.items()]


def _number(params: dict, name: str, low=-math.inf, high=math.inf, default=None) -> float:
    value = params.get(name, default)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ToolError(f'"{name}" must be a number.')
    if not low <= value <= high:
        raise ToolError(f'"{name}" must be between {low:g} and {high:g}.')
    return float(value)


def _band(params: dict, name: str, count: int, default: int) -> int:
    value = _number(params, name, 1, count, default)
    if value != int(value):
        raise ToolError(f'"{name}" must be a whole band number.')
    return int(value)


# What describes how the input was stored, not what it holds: a result keeps
# none of it (JPEG's YCbCr photometric, above all, needs JPEG compression,
# and results are written with deflate).
STORAGE_KEYS = ("photometric", "compress", "jpeg_quality", "jpegtablesmode", "interleave", "predictor", "blockxsize",
                "blockysize", "tiled")


def output_profile(profile: dict, **changes) -> dict:
    """A GeoTIFF profile for a result on the grid of `profile`."""
    profile = {key: value for key, value in profile.items() if key.lower() not in STORAGE_KEYS}
    profile.update(driver="GTiff", compress="deflate", tiled=True, blockxsize=256, blockysize=256, **changes)
    return profile


def _profile(source, **changes) -> dict:
    return output_profile(source.profile, **changes)


def _reproject(job, source, target: str, params: dict) -> None:
    crs = params.get("target_srs")
    if not isinstance(crs, str) or not crs.strip():
        raise ToolError('"target_srs" must be a coordinate system, such as "EPSG:3857".')
    method = params.get("resampling", "nearest")
    if method not in RESAMPLING:
        raise ToolError('"resampling" must be one of: ' + ", ".join(RESAMPLING) + ".")
    try:
        dst_crs = rasterio.crs.CRS.from_user_input(crs.strip())
    except Exception as error:
        raise ToolError(f"Unknown coordinate system {crs!r}.") from error
    if source.crs is None:
        raise JobError("The raster has no coordinate system to reproject from.")
    transform, width, height = calculate_default_transform(source.crs, dst_crs, source.width, source.height,
                                                           *source.bounds)
    with rasterio.open(target, "w", **_profile(source, crs=dst_crs, transform=transform, width=width,
                                              height=height)) as out:
        for band in range(1, source.count + 1):
            job.report(0.1 + 0.8 * (band - 1) / source.count)
            reproject(rasterio.band(source, band), rasterio.band(out, band), resampling=Resampling[method])


def _clip(job, source, target: str, params: dict) -> None:
    west, south = _number(params, "west", -180, 180), _number(params, "south", -90, 90)
    east, north = _number(params, "east", -180, 180), _number(params, "north", -90, 90)
    if west >= east or south >= north:
        raise ToolError("The box must have west < east and south < north.")
    box = transform_bounds("EPSG:4326", source.crs, west, south, east, north) if source.crs else (
        west, south, east, north)
    window = from_bounds(*box, transform=source.transform).round_offsets().round_lengths()
    window = window.intersection(rasterio.windows.Window(0, 0, source.width, source.height)) \
        if _overlaps(window, source) else None
    if window is None or window.width < 1 or window.height < 1:
        raise JobError("The box does not overlap the raster.")
    job.report(0.3)
    data = source.read(window=window)
    job.report(0.7)
    with rasterio.open(target, "w", **_profile(source, width=int(window.width), height=int(window.height),
                                              transform=source.window_transform(window))) as out:
        out.write(data)


def _overlaps(window, source) -> bool:
    return (window.col_off < source.width and window.row_off < source.height
            and window.col_off + window.width > 0 and window.row_off + window.height > 0)


def _pixel_size_in_metres(source) -> tuple:
    x, y = abs(source.transform.a), abs(source.transform.e)
    if source.crs is not None and source.crs.is_geographic:
        middle = (source.bounds.bottom + source.bounds.top) / 2
        return x * METRES_PER_DEGREE * math.cos(math.radians(middle)), y * METRES_PER_DEGREE
    return x, y


# Hillshade works through the raster in blocks of this many pixels a side
# (with a one-pixel border read from the neighbours), so its memory stays the
# same whatever the raster's size.
HILLSHADE_BLOCK = 1024


def _hillshade(job, source, target: str, params: dict) -> None:
    azimuth = _number(params, "azimuth", 0, 360, 315)
    altitude = _number(params, "altitude", 0, 90, 45)
    z_factor = _number(params, "z_factor", 0.001, 1000, 1)
    band = _band(params, "band", source.count, 1)
    dx, dy = _pixel_size_in_metres(source)
    zenith, sun = math.radians(90 - altitude), math.radians(azimuth)
    width, height = source.width, source.height
    blocks = [(top, left) for top in range(0, height, HILLSHADE_BLOCK) for left in range(0, width, HILLSHADE_BLOCK)]
    # As gdaldem: 0 is "no data" (no elevation there or beside it), lit ground 1 to 255.
    with rasterio.open(target, "w", **_profile(source, count=1, dtype="uint8", nodata=0)) as out:
        for done, (top, left) in enumerate(blocks):
            job.report(0.05 + 0.9 * done / len(blocks))
            rows, columns = min(HILLSHADE_BLOCK, height - top), min(HILLSHADE_BLOCK, width - left)
            read_top, read_left = max(0, top - 1), max(0, left - 1)
            window = Window(read_left, read_top, min(width, left + columns + 1) - read_left,
                            min(height, top + rows + 1) - read_top)
            elevation = source.read(band, window=window, masked=True).astype("float64").filled(numpy.nan) * z_factor
            # The raster's own edges repeat their outermost pixels, so edge pixels get a slope too.
            edges = ((int(top == read_top), int(top + rows == height)),
                     (int(left == read_left), int(left + columns == width)))
            z = numpy.pad(elevation, edges, mode="edge")
            del elevation
            # Horn's 3 x 3 slopes, as gdaldem's; no data anywhere in the 3 x 3 window gives no data.
            # Rows run southward: the north-south slope changes sign.
            rise_east = ((z[:-2, 2:] + 2 * z[1:-1, 2:] + z[2:, 2:]) - (z[:-2, :-2] + 2 * z[1:-1, :-2] + z[2:, :-2])) \
                / (8 * dx)
            rise_south = ((z[2:, :-2] + 2 * z[2:, 1:-1] + z[2:, 2:]) - (z[:-2, :-2] + 2 * z[:-2, 1:-1] + z[:-2, 2:])) \
                / (8 * dy)
            rise_east[numpy.isnan(z[1:-1, 1:-1])] = numpy.nan
            del z
            slope = numpy.arctan(numpy.hypot(rise_east, rise_south))
            # Direction the ground faces, clockwise from north.
            aspect = numpy.arctan2(-rise_east, rise_south)
            del rise_east, rise_south
            shade = numpy.cos(zenith) * numpy.cos(slope) + numpy.sin(zenith) * numpy.sin(slope) * numpy.cos(sun - aspect)
            del slope, aspect
            values = numpy.where(numpy.isnan(shade), 0, numpy.rint(1 + 254 * numpy.clip(numpy.nan_to_num(shade), 0, 1)))
            out.write(values.astype("uint8"), 1, window=Window(left, top, columns, rows))


def _normalized_difference(job, source, target: str, params: dict) -> None:
    a = source.read(_band(params, "band_a", source.count, 4 if source.count >= 4 else source.count),
                    masked=True).astype("float32")
    b = source.read(_band(params, "band_b", source.count, min(3, source.count)), masked=True).astype("float32")
    job.report(0.4)
    total = a + b
    with numpy.errstate(divide="ignore", invalid="ignore"):
        ratio = numpy.where(total != 0, (a - b) / total, numpy.nan)
    ratio = numpy.ma.masked_invalid(numpy.ma.array(ratio, mask=numpy.ma.getmaskarray(total)))
    job.report(0.7)
    with rasterio.open(target, "w", **_profile(source, count=1, dtype="float32", nodata=numpy.nan)) as out:
        out.write(ratio.filled(numpy.nan).astype("float32"), 1)


RUN = {"reproject": _reproject, "clip": _clip, "hillshade": _hillshade,
       "normalized_difference": _normalized_difference}


def open_input(input_path: str, job):
    """The job's copy of the raster the user picked, opened."""
    copy = paths.copy_input(input_path, job)
    job.report(0.05)
    try:
        return rasterio.open(copy, driver=paths.drivers(copy)[0])
    except rasterio.errors.RasterioIOError as error:
        raise JobError(f"The input is not a raster that can be read: {error}") from error


def _work(tool: str, input_path: str, params: dict, saving, job):
    """A tool's job, in a worker process."""
    with open_input(input_path, job) as source:
        if source.width * source.height * source.count > MAX_PIXELS:
            raise JobError(f"The raster is too large for this tool (more than {MAX_PIXELS} values).")
        stem = os.path.splitext(os.path.basename(input_path))[0]
        output = f"{stem}_{tool}.tif"
        try:
            RUN[tool](job, source, job.path(output), params)
        except ToolError as error:
            raise JobError(str(error)) from error
    job.report(0.95)
    with rasterio.open(job.path(output)) as written:
        bounds = transform_bounds(written.crs, "EPSG:4326", *written.bounds) if written.crs else None
        result = {"output": output, "files": [output], "tool": tool, "width": written.width,
                  "height": written.height, "bands": written.count,
                  "crs": written.crs.to_string() if written.crs else None,
                  "bounds": list(bounds) if bounds else None,
                  "saved_to": os.path.join(*saving) if saving else None}
    job.publish(output)
    if saving:
        paths.save_files([job.path(output)], saving[0], [saving[1]], job, result)
    return result


@router.get("/raster/status")
def raster_status() -> dict:
    return status()


@router.post("/raster/run", dependencies=requires(status))
async def run(request: Request):
    return await off_loop_with_body(request, _start)


class Run(Body):
    tool: Literal[tuple(TOOLS)]
    params: Optional[Options] = None
    input_path: Optional[StrictStr] = None  # where it leads is checked by the paths module

    refusals: ClassVar[dict] = {"tool": 'Unknown raster tool "{value}".', "params": '"params" must be an object.',
                                "input_path": "The input path is missing."}


class Saving(Body):
    output_path: Optional[Path] = None

    refusals: ClassVar[dict] = {"output_path": "The output path is missing."}


def _start(body: dict):
    try:
        run = Run.read(body)
        input_path = paths.check_input(run.input_path, paths.RASTER_EXTENSIONS)
        output_path = Saving.read(body).output_path
        saving = paths.output_target(output_path, ".tif") if output_path else None
    except (ValueError, paths.PathError) as error:
        return refused(error)
    return jobs.start("conversion", functools.partial(_work, run.tool, input_path, run.params or {}, saving)).answer()
