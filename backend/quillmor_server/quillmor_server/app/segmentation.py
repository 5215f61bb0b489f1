"""Object-based image analysis: an image cut into segments with
scikit-image's SLIC or Felzenszwalb method, as a job.

POST "/obia/segment" takes {"input_path", "method", "params", "bands"}: the
raster the user picked, "slic" or "felzenszwalb", the method's parameters,
and which bands (1-based, at most three) to use. The job's files are
"segments.tif" (the segment number of each pixel, on the image's grid) and
"segments.geojson" (one polygon per segment in longitude and latitude, with
its pixel count and mean band values). Pixels without data (the image's
nodata value or mask) belong to no segment: they are 0 in "segments.tif",
which declares 0 as its nodata, and count in no segment's measures. Images larger than the method's
`max_pixels` are refused."""
import functools
import json
import math
from typing import ClassVar, Literal, Optional

from fastapi import APIRouter, Request
from fastapi.responses import JSONResponse
from pydantic import StrictStr

from . import jobs, paths
from .requests import Body, Check, JsonObject, off_loop_with_body, refuse_unless, refused, requires
from .conversion import gdal_progress, read_memory_features
from .jobs import JobError
from .raster_tools import open_input, output_profile

try:
    import numpy
    import rasterio
    from osgeo import gdal, ogr

    gdal.UseExceptions()
    from skimage.measure import label as connected_segments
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


def _scaled(image, valid):
    """Each band stretched to 0..1 over the pixels with data (the methods'
    parameters assume comparable ranges); pixels without data are 0."""
    image = image.astype("float64")
    for band in range(image.shape[2]):
        values = image[:, :, band]
        finite = values[valid & numpy.isfinite(values)]
        low, high = (finite.min(), finite.max()) if finite.size else (0, 1)
        image[:, :, band] = numpy.where(valid, numpy.nan_to_num((values - low) / (high - low if high > low else 1),
                                                                nan=0), 0)
    return image


def _labels(method: str, scaled, valid, params: dict):
    """Segment numbers from 1, each segment one connected area of pixels with
    data; pixels without data are 0 (no segment)."""
    if method == "slic":
        labels = slic(scaled, start_label=1, channel_axis=-1, mask=valid if not valid.all() else None, **params)
    else:
        labels = felzenszwalb(scaled, channel_axis=-1, **params) + 1
    labels = numpy.where(valid, labels, 0)
    # A segment that reached across pixels without data may now be in pieces:
    # each piece becomes a segment of its own.
    return connected_segments(labels, background=0, connectivity=1).astype("int32")


def _polygons(job, labels_path: str, georeferenced: bool) -> list:
    """The segments as GeoJSON features {"segment": number}, the way
    gdal_polygonize and then ogr2ogr's RFC 7946 GeoJSON make them: in
    longitude and latitude, cut at the antimeridian, pixels without data
    left out."""
    labels = gdal.Open(labels_path)
    band = labels.GetRasterBand(1)
    memory = gdal.GetDriverByName("Memory").Create("segments", 0, 0, 0, gdal.GDT_Unknown)
    layer = memory.CreateLayer("segments", srs=labels.GetSpatialRef(), geom_type=ogr.wkbPolygon)
    layer.CreateField(ogr.FieldDefn("segment", ogr.OFTInteger))
    gdal.Polygonize(band, band.GetMaskBand(), layer, 0, [],
                    callback=gdal_progress(job, 0.75, 0.9))
    target = f"/vsimem/segments-{job.id}.geojson"
    try:
        # Without a coordinate system the polygons stay in pixels (column, row).
        gdal.VectorTranslate(target, memory, format="GeoJSON",
                             layerCreationOptions=["RFC7946=YES"] if georeferenced else [])
        return read_memory_features(target)
    finally:
        gdal.Unlink(target)


def _work(input_path: str, method: str, params: dict, bands: list, max_pixels: int, job):
    """A segmentation job, in a worker process."""
    with open_input(input_path, job) as source:
        pixels = source.width * source.height
        if pixels > max_pixels:
            raise JobError(f"The image has {pixels} pixels; {method} takes at most {max_pixels}.")
        chosen = bands or list(range(1, min(3, source.count) + 1))
        if max(chosen) > source.count:
            raise JobError(f"The image has {source.count} band(s); band {max(chosen)} does not exist.")
        image = numpy.moveaxis(source.read(chosen), 0, -1)
        # A pixel without data in any chosen band belongs to no segment.
        valid = source.read_masks(chosen).all(axis=0)
        profile, crs = source.profile.copy(), source.crs
    job.report(0.15)
    labels = _labels(method, _scaled(image, valid), valid, params)
    job.report(0.7)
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
    features = _polygons(job, job.path("segments.tif"), crs is not None)
    for feature in features:
        segment = int(feature["properties"]["segment"])
        properties = feature["properties"]
        properties["pixels"] = int(sizes[segment])
        for position, band in enumerate(chosen):
            properties[f"mean_b{band}"] = float(sums[segment, position] / max(1, sizes[segment]))
    with open(job.path("segments.geojson"), "w", encoding="utf-8") as out:
        json.dump({"type": "FeatureCollection", "features": features}, out)
    job.publish("segments.tif", "segments.geojson")
    # Without a coordinate system the polygons are in pixels (column, row), not longitude and latitude.
    return {"method": method, "segments": count, "files": ["segments.tif", "segments.geojson"],
            "width": labels.shape[1], "height": labels.shape[0], "bands": chosen,
            "coordinates": "longitude-latitude" if crs is not None else "pixel"}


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
    work = functools.partial(_work, input_path, chosen.method, params, image.bands or [], MAX_PIXELS[chosen.method])
    return jobs.start("obia", work).answer()


@router.post("/obia/measure")
def measure():
    # Segment measures (mean band values, pixel counts) come with every
    # segmentation's GeoJSON; a separate measuring step is not offered.
    return JSONResponse({"detail": "Measuring segments separately is not available in this version of the "
                                   "processing server; each segment's measures come with its segmentation."},
                        status_code=503)


jobs.add_routes(router, "obia", "No such segmentation job.")
