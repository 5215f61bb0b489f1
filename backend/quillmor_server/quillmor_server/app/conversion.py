"""Conversions through GDAL, each run as a job.

A job request names its input either as `input_path` (a data file the user
picked, or a ".gdb" folder) or as `geojson` (a layer's features, longitude
and latitude); `input_layer` picks a layer of a file with several,
`target_srs` and `source_srs` reproject, `x_field` and `y_field` name the
coordinate columns of a CSV file (otherwise the usual names are looked
for), and `output_path`, when given, is where the result is also saved.

A vector result is published in the job's folder with a GeoJSON copy in
longitude and latitude ("preview.geojson") that the page draws; the job's
`result` lists the files it may download from "/conversion/jobs/{id}/files/".
GeoJSON is always written in longitude and latitude: asked for another
system, the result says so in `crs` ("EPSG:4326") and `note`."""
import functools
import json
import os
import re
from typing import ClassVar, Optional

from fastapi import APIRouter, Request
from fastapi.responses import JSONResponse
from pydantic import StrictStr

from . import jobs, offline, paths
from .jobs import JobError
from .requests import Body, FeatureCollection, RequestError, Text, off_loop, parse_object, refused, requires, unavailable
from .workers import in_process

try:
    from osgeo import gdal, ogr, osr

    gdal.UseExceptions()
    ogr.UseExceptions()
    offline.keep_gdal_offline()
    _MISSING = None
except ImportError as error:
    _MISSING = str(error)

router = APIRouter()

# Output formats by file extension: (GDAL driver, user-facing name).
FORMATS = {
    ".gpkg": ("GPKG", "GeoPackage"),
    ".fgb": ("FlatGeobuf", "FlatGeobuf"),
    ".shp": ("ESRI Shapefile", "Shapefile"),
    ".geojson": ("GeoJSON", "GeoJSON"),
    ".json": ("GeoJSON", "GeoJSON"),
    ".csv": ("CSV", "CSV"),
    ".parquet": ("Parquet", "GeoParquet"),
}
ROUTES = {
    "vector-to-geopackage": ".gpkg",
    "vector-to-flatgeobuf": ".fgb",
    "vector-to-shapefile": ".shp",
    "vector-to-geoparquet": ".parquet",
    "csv-to-geoparquet": ".parquet",
}
X_NAMES = "x,lon,lng,long,longitude,easting"
Y_NAMES = "y,lat,latitude,northing"
PREVIEW = "preview.geojson"


def _has_driver(name: str) -> bool:
    return _MISSING is None and gdal.GetDriverByName(name) is not None


def status() -> dict:
    if _MISSING:
        return {"available": False, "message": "Conversions need GDAL's Python bindings: " + _MISSING}
    ready = ["GeoPackage", "FlatGeobuf", "Shapefile", "GeoJSON", "CSV to points"]
    if _has_driver("COG"):
        ready.append("Cloud Optimized GeoTIFF")
    message = "Conversions are ready: " + ", ".join(ready) + "."
    if not _has_driver("Parquet"):
        message += " " + _missing_driver("GeoParquet", "Parquet")
    if not _has_driver("PMTiles"):
        message += " " + _missing_driver("PMTiles", "PMTiles")
    return {"available": True, "message": message}


def _missing_driver(what: str, driver: str) -> str:
    return f"{what} output needs GDAL's {driver} driver, which this installation does not have."


def _texts(*names: str) -> dict:
    return {name: f'"{name}" must be a text.' for name in names}


# The parts of a request, each read when the route comes to it.
class FileSource(Body):
    input_path: StrictStr  # where it leads is checked by the paths module

    refusals: ClassVar[dict] = {"input_path": "The input path is missing."}


class LayerSource(Body):
    geojson: FeatureCollection
    name: Optional[Text] = None

    refusals: ClassVar[dict] = {"geojson": "The layer must be a GeoJSON FeatureCollection.", **_texts("name")}


class Reading(Body):
    input_layer: Optional[Text] = None
    x_field: Optional[Text] = None
    y_field: Optional[Text] = None

    refusals: ClassVar[dict] = _texts("input_layer", "x_field", "y_field")


class Projection(Body):
    target_srs: Optional[Text] = None
    source_srs: Optional[Text] = None

    refusals: ClassVar[dict] = _texts("target_srs", "source_srs")


class Saving(Body):
    output_path: Optional[Text] = None

    refusals: ClassVar[dict] = _texts("output_path")


def _file_stem(text: str) -> str:
    stem = re.sub(r"[^A-Za-z0-9_.-]+", "_", text).strip("._")[:80]
    return stem or "layer"


class _Input:
    """Where a job's data comes from, checked before the job starts."""

    def __init__(self, body: dict, extensions):
        self.path = None
        self.geojson = None
        if body.get("input_path") is not None:
            self.path = paths.check_input(FileSource.read(body).input_path, extensions)
            self.stem = _file_stem(os.path.splitext(os.path.basename(self.path))[0])
        elif "geojson" in body and extensions is paths.VECTOR_EXTENSIONS:
            layer = LayerSource.read(body)
            self.geojson = layer.geojson
            self.stem = _file_stem(layer.name or "layer")
        else:
            raise RequestError("The input path is missing.")
        reading = Reading.read(body)
        self.layer, self.x_field, self.y_field = reading.input_layer, reading.x_field, reading.y_field
        self.is_csv = self.path is not None and self.path.lower().endswith(".csv")

    def stage(self, folder: str) -> None:
        """Writes a layer sent in the request to the job's input folder, so the
        work takes a path, not the layer itself."""
        if self.geojson is None:
            return
        os.makedirs(os.path.join(folder, "input"), mode=0o700, exist_ok=True)
        with open(os.path.join(folder, "input", "layer.geojson"), "w", encoding="utf-8") as out:
            json.dump(self.geojson, out)
        self.geojson = None

    def materialise(self, job) -> str:
        """The input's path for the work: a copy of the file, or the layer `stage` wrote."""
        if self.path is not None:
            return paths.copy_input(self.path, job)
        return os.path.join(job.path("input"), "layer.geojson")

    def open_options(self) -> list:
        if not self.is_csv:
            return []
        return ["X_POSSIBLE_NAMES=" + (self.x_field or X_NAMES), "Y_POSSIBLE_NAMES=" + (self.y_field or Y_NAMES),
                "KEEP_GEOM_COLUMNS=YES", "AUTODETECT_TYPE=YES"]


def read_memory_features(path: str) -> list:
    """The features of a GeoJSON file GDAL wrote in memory (a /vsimem path)."""
    handle = gdal.VSIFOpenL(path, "rb")
    try:
        return json.loads(gdal.VSIFReadL(1, gdal.VSIStatL(path).size, handle))["features"]
    finally:
        gdal.VSIFCloseL(handle)


def gdal_progress(job, low: float, high: float):
    """A GDAL progress callback that moves the job between `low` and `high` and stops it once cancelled."""

    def callback(fraction, _message, _data):
        if job.cancelled:
            return 0
        job.report(low + (high - low) * fraction)
        return 1

    return callback


def _open_input(source: str, given: _Input):
    try:
        return gdal.OpenEx(source, gdal.OF_VECTOR | gdal.OF_READONLY, allowed_drivers=paths.drivers(source),
                           open_options=given.open_options())
    except RuntimeError as error:
        raise JobError(f"The input is not a vector data set GDAL can read: {error}") from error


def _open_vector(source: str, given: _Input):
    dataset = _open_input(source, given)
    if dataset is None or dataset.GetLayerCount() == 0:
        raise JobError("The input has no vector layers.")
    if given.layer is not None:
        if dataset.GetLayerByName(given.layer) is None:
            raise JobError(f'The input has no layer "{given.layer}".')
        return dataset, given.layer
    return dataset, dataset.GetLayer(0).GetName()


def _translate(job, dataset, layer: str, target: str, driver: str, low: float, high: float, *, target_srs=None,
               source_srs=None, creation=None, sql=None, multi=False) -> None:
    if source_srs is None and dataset.GetLayerByName(layer).GetSpatialRef() is None:
        # Coordinates without a coordinate system (a CSV file, most often) are
        # taken as longitude and latitude.
        source_srs = "EPSG:4326"
    # With a target the features are reprojected from the source system;
    # without one the source system is only assigned.
    srs = {"dstSRS": target_srs, "srcSRS": source_srs, "reproject": True} if target_srs else \
        {"dstSRS": source_srs, "reproject": False}
    # A statement runs in GDAL's own SQL (which knows OGR_GEOMETRY), never in
    # the source's: a GeoPackage would hand it to SQLite.
    chosen = {"SQLStatement": sql, "SQLDialect": "OGRSQL"} if sql else {"layers": [layer]}
    options = gdal.VectorTranslateOptions(
        format=driver, layerName=os.path.splitext(os.path.basename(target))[0],
        layerCreationOptions=creation or [], callback=gdal_progress(job, low, high),
        geometryType="PROMOTE_TO_MULTI" if multi else None, **chosen, **srs)
    try:
        written = gdal.VectorTranslate(target, dataset, options=options)
    except RuntimeError as error:
        if job.cancelled:
            raise jobs.Cancelled() from error
        raise JobError(f"GDAL could not write the {os.path.basename(target)} file: {error}") from error
    if job.cancelled:
        raise jobs.Cancelled()
    if written is None:
        raise JobError(f"GDAL could not write the {os.path.basename(target)} file.")
    written = None  # closing the data set writes it out


def _quoted(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def _shapefile_names(dataset, layer: str) -> list:
    """(field, name in the Shapefile) for each field: a .dbf field name holds
    at most 10 bytes, so a longer one is cut at a whole character (never
    inside a UTF-8 sequence) and numbered when it would repeat another."""
    definition = dataset.GetLayerByName(layer).GetLayerDefn()
    names, taken = [], set()
    for index in range(definition.GetFieldCount()):
        field = definition.GetFieldDefn(index).GetName()
        short = _cut(field, 10)
        number = 1
        while short.lower() in taken:
            suffix = f"_{number}"
            short = _cut(field, 10 - len(suffix)) + suffix
            number += 1
        taken.add(short.lower())
        names.append((field, short))
    return names


def _cut(text: str, size: int) -> str:
    data = text.encode("utf-8")[:size]
    return data.decode("utf-8", errors="ignore")


def _shapefile_sql(dataset, layer: str, kinds=None):
    """The statement that writes one Shapefile of the layer (all of it, or the
    features of `kinds`), naming fields as a .dbf can hold them; None when the
    plain copy does."""
    names = _shapefile_names(dataset, layer)
    renamed = any(field != short for field, short in names)
    if not renamed and kinds is None:
        return None
    fields = ", ".join(f"{_quoted(field)} AS {_quoted(short)}" for field, short in names) or "*"
    where = "" if kinds is None else " WHERE OGR_GEOMETRY IN (" + ", ".join(f"'{k}'" for k in kinds) + ")"
    return f"SELECT {fields} FROM {_quoted(layer)}{where}"


# A Shapefile holds one kind of geometry: a layer of several kinds becomes one
# file per kind, each kind with its multi-part form.
GEOMETRY_KINDS = (("points", ("POINT", "MULTIPOINT")), ("lines", ("LINESTRING", "MULTILINESTRING")),
                  ("polygons", ("POLYGON", "MULTIPOLYGON")))


def _geometry_kinds(dataset, layer: str) -> list:
    found = set()
    source = dataset.GetLayerByName(layer)
    source.ResetReading()
    for feature in source:
        geometry = feature.GetGeometryRef()
        if geometry is not None:
            found.add(geometry.GetGeometryName())
    source.ResetReading()
    kinds = [(kind, names) for kind, names in GEOMETRY_KINDS if found & set(names)]
    if found - {name for _, names in GEOMETRY_KINDS for name in names}:
        raise JobError("A Shapefile cannot hold geometry collections; convert this layer to GeoPackage instead.")
    return kinds


def _write(job, dataset, layer: str, stem: str, extension: str, target_srs, source_srs) -> list:
    """Writes the layer in the job's folder; answers the written data files (one per Shapefile kind)."""
    driver = FORMATS[extension][0]
    creation = {"GeoJSON": ["RFC7946=YES"], "CSV": ["GEOMETRY=AS_WKT"]}.get(driver, [])
    if driver != "ESRI Shapefile":
        _translate(job, dataset, layer, job.path(stem + extension), driver, 0.05, 0.8, target_srs=target_srs,
                   source_srs=source_srs, creation=creation)
        return [stem + extension]
    kinds = _geometry_kinds(dataset, layer)
    if len(kinds) <= 1:
        _translate(job, dataset, layer, job.path(stem + extension), driver, 0.05, 0.8, target_srs=target_srs,
                   source_srs=source_srs, creation=["ENCODING=UTF-8"], sql=_shapefile_sql(dataset, layer))
        return [stem + extension]
    written = []
    for index, (kind, names) in enumerate(kinds):
        share = 0.75 / len(kinds)
        output = f"{stem}_{kind}{extension}"
        _translate(job, dataset, layer, job.path(output), driver, 0.05 + index * share, 0.05 + (index + 1) * share,
                   target_srs=target_srs, source_srs=source_srs, creation=["ENCODING=UTF-8"],
                   sql=_shapefile_sql(dataset, layer, names), multi=True)
        written.append(output)
    return written


def _without_geometry(dataset, layer: str) -> int:
    """How many features of the layer have no geometry."""
    source = dataset.GetLayerByName(layer)
    source.ResetReading()
    count = sum(1 for feature in source if feature.GetGeometryRef() is None)
    source.ResetReading()
    return count


def _preview(job, outputs: list) -> int:
    """Reads the written files back into one GeoJSON layer in longitude and
    latitude, for the page to draw; answers the number of features."""
    features = []
    for index, output in enumerate(outputs):
        written = gdal.OpenEx(job.path(output), gdal.OF_VECTOR | gdal.OF_READONLY)
        memory = f"/vsimem/quillmor-{job.id}-{index}.geojson"
        try:
            _translate(job, written, written.GetLayer(0).GetName(), memory, "GeoJSON", 0.8, 0.95,
                       target_srs="EPSG:4326", creation=["RFC7946=YES"])
            features.extend(read_memory_features(memory))
        finally:
            gdal.Unlink(memory)
    with open(job.path(PREVIEW), "w", encoding="utf-8") as out:
        json.dump({"type": "FeatureCollection", "features": features}, out)
    return len(features)


def _vector_work(given: _Input, extension: str, target_srs, source_srs, output_path):
    saving = paths.output_target(output_path, extension) if output_path else None
    return functools.partial(_convert, given, extension, target_srs, source_srs, saving)


def _convert(given: _Input, extension: str, target_srs, source_srs, saving, job):
    """A vector conversion's job, in a worker process."""
    source = given.materialise(job)
    job.report(0.05)
    dataset, layer = _open_vector(source, given)
    stem = os.path.splitext(saving[1])[0] if saving else given.stem
    outputs = _write(job, dataset, layer, stem, extension, target_srs, source_srs)
    # Split by kind of geometry, a layer's features without one go to no file.
    dropped = _without_geometry(dataset, layer) if len(outputs) > 1 else 0
    dataset = None
    count = _preview(job, outputs)
    files = [name for output in outputs for name in paths.data_set_files(job.folder, output)]
    job.publish(*files, PREVIEW)
    result = {"output": outputs[0], "outputs": outputs, "files": files, "preview": PREVIEW,
              "feature_count": count, "format": FORMATS[extension][1],
              "saved_to": os.path.join(saving[0], outputs[0]) if saving else None,
              "dropped_without_geometry": dropped}
    result.update(_written_system(FORMATS[extension][0], target_srs))
    if saving:
        paths.save_files([job.path(f) for f in files], saving[0], files, job, result)
    return result


def _written_system(driver: str, target_srs) -> dict:
    """What a GeoJSON result says of its coordinate system: GeoJSON is always
    longitude and latitude (RFC 7946), so a target system the user asked for
    is not the one written."""
    if driver != "GeoJSON" or not target_srs:
        return {}
    asked = osr.SpatialReference()
    try:
        known = asked.SetFromUserInput(target_srs) == 0
    except RuntimeError:
        known = False
    wgs84 = osr.SpatialReference()
    wgs84.ImportFromEPSG(4326)
    if known and asked.IsSame(wgs84, ["IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES"]):
        return {"crs": "EPSG:4326"}
    return {"crs": "EPSG:4326", "note": f"GeoJSON is written in longitude and latitude (EPSG:4326), as RFC 7946 "
                                        f"requires, not in the asked {_cut(target_srs, 200)}."}


def _layers_work(given: _Input):
    return functools.partial(_list_layers, given)


def _list_layers(given: _Input, job):
    """The layers of a data set, in a worker process."""
    dataset = _open_input(given.materialise(job), given)
    layers = []
    for index in range(dataset.GetLayerCount()):
        layer = dataset.GetLayer(index)
        geometry = layer.GetGeomType()
        reference = layer.GetSpatialRef()
        code = None
        if reference is not None:
            name, number = reference.GetAuthorityName(None), reference.GetAuthorityCode(None)
            code = f"{name}:{number}" if name and number else reference.ExportToWkt()
        layers.append({"name": layer.GetName(),
                       "geometry_type": ogr.GeometryTypeToName(geometry) if geometry != ogr.wkbNone else None,
                       "crs": code, "feature_count": layer.GetFeatureCount()})
        job.report((index + 1) / max(1, dataset.GetLayerCount()))
    return {"layers": layers}


def _cog_work(input_path: str, output_path):
    saving = paths.output_target(output_path, ".tif") if output_path else None
    return functools.partial(_cog, input_path, saving)


def _cog(input_path: str, saving, job):
    """A Cloud Optimized GeoTIFF's job, in a worker process."""
    source = paths.copy_input(input_path, job)
    job.report(0.1)
    try:
        dataset = gdal.OpenEx(source, gdal.OF_RASTER | gdal.OF_READONLY, allowed_drivers=paths.drivers(source))
    except RuntimeError as error:
        raise JobError(f"The input is not a raster GDAL can read: {error}") from error
    output = _file_stem(os.path.splitext(os.path.basename(input_path))[0]) + ".tif"
    options = gdal.TranslateOptions(format="COG", creationOptions=["COMPRESS=DEFLATE", "OVERVIEWS=AUTO"],
                                    callback=gdal_progress(job, 0.1, 0.95))
    try:
        written = gdal.Translate(job.path(output), dataset, options=options)
    except RuntimeError as error:
        if job.cancelled:
            raise jobs.Cancelled() from error
        raise JobError(f"GDAL could not write the Cloud Optimized GeoTIFF: {error}") from error
    if job.cancelled or written is None:
        raise jobs.Cancelled() if job.cancelled else JobError("GDAL could not write the Cloud Optimized GeoTIFF.")
    result = {"output": output, "files": [output], "format": "Cloud Optimized GeoTIFF",
              "width": written.RasterXSize, "height": written.RasterYSize, "bands": written.RasterCount,
              "saved_to": os.path.join(*saving) if saving else None}
    written = dataset = None
    job.publish(output)
    if saving:
        paths.save_files([job.path(output)], saving[0], [saving[1]], job, result)
    return result


async def _start(request: Request, build):
    """Reads the request and lets build(body) check it and make the job's
    work, in a request worker (a layer sent in the request is decoded there,
    and written to the job's input folder, never in the server's process);
    then starts the job."""
    raw = await request.body()
    job = await off_loop(jobs.Job, "conversion")
    try:
        refusal, work = await in_process(_prepare, build, raw, job.folder)
    except Exception:  # the request worker died: the job never starts
        await off_loop(job.remove_files)
        raise
    if work is None:
        await off_loop(job.remove_files)
        return refused(refusal)
    return jobs.launch(job, work).answer()


def _prepare(build, raw: bytes, folder: str) -> tuple:
    """(None, the job's work), or (the refusal's text, None)."""
    try:
        work = build(parse_object(raw))
    except (RequestError, paths.PathError) as error:
        return str(error), None
    for given in work.args:
        if isinstance(given, _Input):
            given.stage(folder)
    return None, work


def _build_layers(body: dict):
    return _layers_work(_Input(body, paths.VECTOR_EXTENSIONS))


def _build_vector_to_vector(body: dict):
    output_path = Saving.read(body).output_path
    if output_path is None:
        raise RequestError("The output path is missing.")
    extension = os.path.splitext(output_path)[1].lower()
    if extension not in FORMATS:
        raise RequestError("The output path must end in one of: " + ", ".join(sorted(FORMATS)) + ".")
    if not _has_driver(FORMATS[extension][0]):
        raise RequestError(_missing_driver(FORMATS[extension][1], FORMATS[extension][0]))
    return _build_format(extension, body)


def _build_cog(body: dict):
    input_path = paths.check_input(FileSource.read(body).input_path, paths.RASTER_EXTENSIONS)
    return _cog_work(input_path, Saving.read(body).output_path)


def _build_format(extension: str, body: dict):
    given = _Input(body, paths.VECTOR_EXTENSIONS)
    projection = Projection.read(body)
    return _vector_work(given, extension, projection.target_srs, projection.source_srs, Saving.read(body).output_path)


@router.get("/conversion/status")
def conversion_status() -> dict:
    return status()


@router.post("/conversion/vector-layers", dependencies=requires(status))
async def vector_layers(request: Request):
    return await _start(request, _build_layers)


@router.post("/conversion/vector-to-vector", dependencies=requires(status))
async def vector_to_vector(request: Request):
    return await _start(request, _build_vector_to_vector)


def _cog_status() -> dict:
    if _MISSING or not _has_driver("COG"):
        return {"available": False,
                "message": _MISSING and status()["message"] or _missing_driver("Cloud Optimized GeoTIFF", "COG")}
    return status()


@router.post("/conversion/raster-to-cog", dependencies=requires(_cog_status))
async def raster_to_cog(request: Request):
    return await _start(request, _build_cog)


@router.post("/conversion/vector-to-pmtiles")
def vector_to_pmtiles():
    return unavailable(_missing_driver("PMTiles", "PMTiles"))


@router.post("/conversion/{route}", dependencies=requires(status))
async def vector_to_format(route: str, request: Request):
    if route not in ROUTES:
        return JSONResponse({"detail": "Not Found"}, status_code=404)
    extension = ROUTES[route]
    driver, label = FORMATS[extension]
    if not _has_driver(driver):
        return unavailable(_missing_driver(label, driver))
    return await _start(request, functools.partial(_build_format, extension))


jobs.add_routes(router, "conversion", "No such conversion job.")
