"""Object-based image analysis: an image cut into segments with
scikit-image's SLIC or Felzenszwalb method, as a job.

POST "/obia/segment" takes {"input_path", "method", "params", "bands"}: the
raster the user picked, "slic" or "felzenszwalb", the method's parameters,
and which bands (1-based, at most three) to use. The job's files are
"segments.tif" (the segment number of each pixel, on the image's grid) and
"segments.geojson" (one polygon per segment in longitude and latitude, with
its pixel count and mean band values). Images larger than the method's
`max_pixels` are refused."""
import json
import math
from typing import ClassVar, Literal, Optional

from fastapi import APIRouter, Request
from fastapi.responses import JSONResponse
from pydantic import StrictStr

from . import jobs, paths
from .requests import Body, Check, JsonObject, off_loop_with_body, refuse_unless, refused, requires
from .jobs import JobError
from .raster_tools import output_profile

try:
    import numpy
    import rasterio
    import rasterio.features
    from rasterio.warp import transform_geom
    from skimage.segmentation import felzenszwalb, slic

    _MISSING = None
except ImportError as error:
    _MISSING = str(error)

router = APIRouter()

MAX_PIXELS = {"slic": 20_000_000, "felzenszwalb": 10_000_000}
PARAMETERS = {
    "slic": {"n_segments": (2, 1_000_000, 250), "compactness": (0.001, 1000, 10), "sigma": (0, 100, 1)},
    "felzenszwalb": {"scale": (0.001, 100_000, 100), "sigma": (0, 100, 0.8), "min_size": (1, 1_000_000, 20)},
}
INTEGER_PARAMETERS = {"n_segments", "min_size"}


class SegmentError(ValueError):
    """A request refused before any work starts; its text is shown to the user."""


def status() -> dict:
    if _MISSING:
        return {"available": False, "message": "Segmentation needs scikit-image and rasterio: " + _MISSING,
                "installing": False, "max_pixels": {"slic": 0, "felzenszwalb": 0}}
    return {"available": True, "message": "Segmentation is ready: SLIC and Felzenszwalb.", "installing": False,
            "max_pixels": dict(MAX_PIXELS)}


def _parameters(method: str, given: dict) -> dict:
    unknown = set(given) - set(PARAMETERS[method])
    if unknown:
        raise SegmentError(f'{method} has no parameter "{sorted(unknown)[0]}".')
    values = {}
    for name, (low, high, default) in PARAMETERS[method].items():
        value = given.get(name, default)
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
            raise SegmentError(f'"{name}" must be a number.')
        if not low <= value <= high:
            raise SegmentError(f'"{name}" must be between {low:g} and {high:g}.')
        if name in INTEGER_PARAMETERS:
            if value != int(value):
                raise SegmentError(f'"{name}" must be a whole number.')
            value = int(value)
        values[name] = value
    return values


class Bands(Check):
    """One to three band numbers, counted from 1."""

    @classmethod
    def check(cls, value):
        refuse_unless(isinstance(value, list) and 1 <= len(value) <= 3 and all(
            isinstance(b, int) and not isinstance(b, bool) and b >= 1 for b in value))
        return value


# A request is read in two parts: the method's parameters are checked between them.
class Method(Body):
    method: Literal[tuple(MAX_PIXELS)] = "slic"
    params: Optional[JsonObject] = None

    refusals: ClassVar[dict] = {"method": '"method" must be "slic" or "felzenszwalb".',
                                "params": '"params" must be an object.'}


class Image(Body):
    bands: Optional[Bands] = None
    input_path: Optional[StrictStr] = None  # where it leads is checked by the paths module

    refusals: ClassVar[dict] = {"bands": '"bands" must list one to three band numbers.',
                                "input_path": "The input path is missing."}


def _scaled(image):
    """Each band stretched to 0..1 (the methods' parameters assume comparable ranges)."""
    image = image.astype("float64")
    for band in range(image.shape[2]):
        values = image[:, :, band]
        finite = values[numpy.isfinite(values)]
        low, high = (finite.min(), finite.max()) if finite.size else (0, 1)
        image[:, :, band] = numpy.nan_to_num((values - low) / (high - low if high > low else 1), nan=0)
    return image


def _work(input_path: str, method: str, params: dict, bands: list):
    def work(job):
        copy = paths.copy_input(input_path, job)
        job.report(0.05)
        try:
            source = rasterio.open(copy)
        except rasterio.errors.RasterioIOError as error:
            raise JobError(f"The input is not a raster that can be read: {error}") from error
        with source:
            pixels = source.width * source.height
            if pixels > MAX_PIXELS[method]:
                raise JobError(f"The image has {pixels} pixels; {method} takes at most {MAX_PIXELS[method]}.")
            chosen = bands or list(range(1, min(3, source.count) + 1))
            if max(chosen) > source.count:
                raise JobError(f"The image has {source.count} band(s); band {max(chosen)} does not exist.")
            image = numpy.moveaxis(source.read(chosen), 0, -1)
            profile, transform, crs = source.profile.copy(), source.transform, source.crs
        job.report(0.15)
        scaled = _scaled(image)
        if method == "slic":
            labels = slic(scaled, start_label=1, channel_axis=-1, **params)
        else:
            labels = felzenszwalb(scaled, channel_axis=-1, **params) + 1
        job.report(0.7)
        labels = labels.astype("int32")
        profile = output_profile(profile, count=1, dtype="int32", nodata=0)
        with rasterio.open(job.path("segments.tif"), "w", **profile) as out:
            out.write(labels, 1)
        job.report(0.75)
        count = int(labels.max())
        sums = numpy.zeros((count + 1, image.shape[2]))
        for band in range(image.shape[2]):
            sums[:, band] = numpy.bincount(labels.ravel(), weights=image[:, :, band].ravel().astype("float64"),
                                           minlength=count + 1)
        sizes = numpy.bincount(labels.ravel(), minlength=count + 1)
        features = []
        for index, (geometry, value) in enumerate(rasterio.features.shapes(labels, transform=transform)):
            if index % 500 == 0:
                job.report(0.75 + 0.2 * min(1.0, index / max(1, count)))
            segment = int(value)
            if crs is not None:
                geometry = transform_geom(crs, "EPSG:4326", geometry)
            properties = {"segment": segment, "pixels": int(sizes[segment])}
            for position, band in enumerate(chosen):
                properties[f"mean_b{band}"] = float(sums[segment, position] / max(1, sizes[segment]))
            features.append({"type": "Feature", "properties": properties, "geometry": geometry})
        with open(job.path("segments.geojson"), "w", encoding="utf-8") as out:
            json.dump({"type": "FeatureCollection", "features": features}, out)
        job.publish("segments.tif", "segments.geojson")
        # Without a coordinate system the polygons are in pixels (column, row), not longitude and latitude.
        return {"method": method, "segments": count, "files": ["segments.tif", "segments.geojson"],
                "width": labels.shape[1], "height": labels.shape[0], "bands": chosen,
                "coordinates": "longitude-latitude" if crs is not None else "pixel"}

    return work


@router.get("/obia/status")
def obia_status() -> dict:
    return status()


@router.post("/obia/segment", dependencies=requires(status))
async def segment(request: Request):
    return await off_loop_with_body(request, _start)


def _start(body: dict):
    try:
        chosen = Method.read(body)
        params = _parameters(chosen.method, chosen.params or {})
        image = Image.read(body)
        input_path = paths.check_input(image.input_path, paths.RASTER_EXTENSIONS)
    except (ValueError, paths.PathError) as error:
        return refused(error)
    return jobs.start("obia", _work(input_path, chosen.method, params, image.bands or [])).answer()


@router.post("/obia/measure")
def measure():
    # Segment measures (mean band values, pixel counts) come with every
    # segmentation's GeoJSON; a separate measuring step is not offered.
    return JSONResponse({"detail": "Measuring segments separately is not available in this version of the "
                                   "processing server; each segment's measures come with its segmentation."},
                        status_code=503)


jobs.add_routes(router, "obia", "No such segmentation job.")
