"""Edits saved back to a layer's source file, in the file's own format.

POST "/vector/write" takes {"path", "geojson", "layer", "records",
"stamp"}: the file the layer was read from, its features as the page holds
them (longitude and latitude), for a file of several layers which one, of a
CSV table the line each feature stands for, and the stamp of the files as
the page read them (source_stamp: a file that differs is not written over). The features are
written in the source layer's coordinate system with GDAL's driver for the
file, each value of the type its field declares (typed_features), in a
work folder; the written files then replace the originals, all of a
format's files together (each through a temporary file in the same
folder, synced and renamed, keeping the originals' permission bits). A
database file (GeoPackage, SpatiaLite) is written in place through SQLite
instead, keeping its other layers (database_save). Both copies keep the
holes of a sparse file as holes, and the work runs in a worker process. A
CSV table is written in its own shape (csv_table), and no format gains a
field from the features' ids. The save claims its end as a job's does, so
a worker that dies once the save began to replace the files still answers
the count of features on disk; the work folder goes when the worker's
work ends, however it ends."""
import functools
import json
import os
from typing import ClassVar, Optional

from fastapi import APIRouter, Request
from fastapi.responses import Response
from pydantic import StrictStr

from . import csv_table, jobs, offline, paths, source_stamp, workers
from .jobs import JobError
from .requests import Body, FeatureCollection, RequestError, parse_object, requires
from .workers import in_process

try:
    from osgeo import gdal, ogr, osr

    from . import database_save, typed_features

    gdal.UseExceptions()
    offline.keep_gdal_offline()
    _MISSING = None
except ImportError as error:
    _MISSING = str(error)

router = APIRouter()

# File formats written back: extension -> (GDAL driver, holds several layers).
WRITABLE = {
    ".shp": ("ESRI Shapefile", False),
    ".gpkg": ("GPKG", True),
    ".sqlite": ("SQLite", True),
    ".fgb": ("FlatGeobuf", False),
    ".geojson": ("GeoJSON", False),
    ".json": ("GeoJSON", False),
    ".gml": ("GML", False),
    ".kml": ("KML", False),
    ".gpx": ("GPX", False),
    ".csv": ("CSV", False),
    ".tab": ("MapInfo File", False),
}


class WriteError(ValueError):
    """A save the server refuses; its text is shown to the user."""


def _source_layer(dataset, wanted):
    if wanted is not None:
        layer = dataset.GetLayerByName(wanted)
        if layer is None:
            raise WriteError(f'The file has no layer "{wanted}".')
        return layer
    if dataset.GetLayerCount() != 1:
        raise WriteError("The file holds several layers: say which one to save.")
    return dataset.GetLayer(0)


def _edits(layer, geojson: dict, driver: str, work: jobs.Task):
    """The edits as GDAL reads them for the layer's format: for a GeoJSON
    file, as they came; for the others, in a layer in memory with the
    source layer's fields, each value of its field's type (GeoJSON would
    have GDAL guess the types again). Ids do not become a field."""
    if driver == "GeoJSON":
        edits = work.path("edits.geojson")
        with open(edits, "w", encoding="utf-8") as out:
            json.dump(geojson, out)
        return edits
    memory = gdal.GetDriverByName("Memory").Create("edits", 0, 0, 0, gdal.GDT_Unknown)
    wgs84 = osr.SpatialReference()
    wgs84.ImportFromEPSG(4326)
    edited = memory.CreateLayer(layer.GetName(), wgs84, layer.GetGeomType())
    definition = layer.GetLayerDefn()
    widest = typed_features.SHAPEFILE_WIDTHS if driver == "ESRI Shapefile" else None
    for index in range(definition.GetFieldCount()):
        field = definition.GetFieldDefn(index)
        # GDAL's GML reader gives each feature's gml:id as a field its writer makes anew.
        if not (driver == "GML" and field.GetName() == "gml_id"):
            edited.CreateField(typed_features.fitted(field, geojson["features"], widest))
    typed_features.fill(edited, geojson["features"])
    return memory


def _wkt(geometry: dict) -> str:
    try:
        # NaN and infinite coordinates are no position.
        made = ogr.CreateGeometryFromJson(json.dumps(geometry, allow_nan=False))
    except ValueError:
        raise ValueError("a coordinate that is not a number") from None
    if made is not None:
        return made.ExportToIsoWkt()
    kind = geometry.get("type")
    parts = geometry.get("geometries" if kind == "GeometryCollection" else "coordinates")
    if kind in EMPTY_WKT and parts == []:
        # GDAL reads no empty geometry from GeoJSON.
        return EMPTY_WKT[kind]
    raise ValueError(f"a {kind} GDAL cannot read")


EMPTY_WKT = {kind: kind.upper() + " EMPTY" for kind in ("Point", "LineString", "Polygon", "MultiPoint",
                                                        "MultiLineString", "MultiPolygon", "GeometryCollection")}


def _write_table(real: str, folder: str, name: str, features: list, links, work: jobs.Task, stamp) -> dict:
    """A CSV table saved line by line (csv_table), without GDAL's reading:
    the page reads tables (a "|" between cells, a quote inside a name) that
    GDAL does not. With `links`, the answer holds the line written for
    each feature."""
    os.makedirs(work.folder, mode=0o700)
    copy = paths.copy_input(real, work, link=False)
    written_folder = work.path("out")
    os.mkdir(written_folder, 0o700)
    lines = csv_table.write_table(csv_table.read_shape(copy), csv_table.read_text(copy), features, links,
                                  os.path.join(written_folder, name), _wkt)
    answer = _replace(written_folder, name, folder, work, len(lines), stamp)
    return {**answer, "records": lines} if links is not None else answer


def _replace(written_folder: str, name: str, folder: str, work: jobs.Task, count: int, stamp) -> dict:
    """The written files (`name` in `written_folder`) in place of the user's
    (`name` in `folder`), all together, unless those are no longer as the
    page's `stamp` says; the save's answer."""
    names = paths.data_set_files(written_folder, name)
    stem = os.path.splitext(name)[0]
    check = source_stamp.BeforeRenames(stamp)
    paths.save_files([os.path.join(written_folder, n) for n in names], folder,
                     [stem + os.path.splitext(n)[1] for n in names], work, {"feature_count": count}, check)
    return _answer(count, check.written)


def _answer(count: int, stamp) -> dict:
    return {"feature_count": count} if stamp is None else {"feature_count": count, "stamp": stamp}


def write_to_source(path, geojson: dict, wanted, work: jobs.Task, links=None, stamp=None) -> dict:
    """Saves the features over the layer's file; answers {"feature_count"},
    with "stamp" when the page sent one (nothing is written when the file
    differs from it) and, of a table, "records"."""
    if not isinstance(path, str) or not path.strip():
        raise WriteError("The layer has no source file to save to.")
    extension = os.path.splitext(path)[1].lower()
    if extension not in WRITABLE:
        raise WriteError("Edits cannot be saved to this kind of file: " + os.path.basename(path))
    real = paths.check_input(path, set(WRITABLE))
    folder, name = paths.output_target(real, extension)
    # The page names the files after the name it picked, which may be a link's.
    given = os.path.basename(path)
    answer = _written(real, folder, name, geojson, wanted, work, links, source_stamp.checked(stamp, given, name))
    if "stamp" in answer:
        answer["stamp"] = source_stamp.renamed(answer["stamp"], name, given)
    return answer


def _written(real: str, folder: str, name: str, geojson: dict, wanted, work: jobs.Task, links, stamp) -> dict:
    """write_to_source for the checked file `name` in `folder`, with the stamp named after its files."""
    driver, several = WRITABLE[os.path.splitext(name)[1].lower()]
    if driver == "CSV":
        return _write_table(real, folder, name, geojson["features"], links, work, stamp)
    try:
        os.makedirs(work.folder, mode=0o700)
        # A real copy, holes kept as holes, checked as every input is.
        copy = paths.copy_input(real, work, link=False)
        if several:
            # Written through SQLite into the database itself: its other layers stay as they are.
            unchanged = None if stamp is None else lambda: source_stamp.refuse_changed_at(folder, stamp)
            count = database_save.save_in_place(real, driver, lambda dataset: _source_layer(dataset, wanted),
                                                geojson["features"], work, unchanged)
            return _answer(count, None if stamp is None else source_stamp.now_at(folder, stamp))
        source = gdal.OpenEx(copy, gdal.OF_VECTOR | gdal.OF_READONLY, allowed_drivers=paths.drivers(copy))
        layer = _source_layer(source, wanted)
        layer_name = layer.GetName()
        reference = layer.GetSpatialRef()
        target_srs = reference.ExportToWkt() if reference is not None else "EPSG:4326"
        edits = _edits(layer, geojson, driver, work)
        source = layer = None
        options = {"format": driver, "layerName": layer_name, "dstSRS": target_srs, "srcSRS": "EPSG:4326",
                   "reproject": True}
        written_folder = work.path("out")
        os.mkdir(written_folder, 0o700)
        creation = ["ENCODING=UTF-8"] if driver == "ESRI Shapefile" else []
        gdal.VectorTranslate(os.path.join(written_folder, name), edits, layerCreationOptions=creation, **options)
        check = gdal.OpenEx(os.path.join(written_folder, name), gdal.OF_VECTOR | gdal.OF_READONLY)
        count = check.GetLayer(0).GetFeatureCount()
        check = None
        return _replace(written_folder, name, folder, work, count, stamp)
    except RuntimeError as error:
        said = _users_paths(jobs.cut_addresses(str(error)), work, folder)
        raise WriteError(f"GDAL could not write the edits: {said}") from error


def _users_paths(text: str, work, folder: str) -> str:
    """GDAL's words with the work folder's copies named as the user's files they stand for."""
    for inner in (work.path("input"), work.path("out")):
        text = text.replace(inner + "/", folder + "/")
    return text.replace(work.folder + "/", "")


def status() -> dict:
    if _MISSING:
        return {"available": False, "message": "Saving to source files needs GDAL's Python bindings: " + _MISSING}
    return {"available": True, "message": "Saving to source files is ready."}


@router.post("/vector/write", dependencies=requires(status))
async def write(request: Request):
    work = jobs.private_task()
    status_code, body = await in_process(answer_bytes, await request.body(), work.id, work.folder,
                                         settle=functools.partial(_settled, work))
    return Response(body, status_code=status_code, media_type="application/json")


def _settled(work: jobs.Task, ended):
    """The answer once the work has ended: a worker that died (or was
    stopped) after its save claimed the end leaves the new edits on disk,
    and the answer says so. The work folder goes either way."""
    try:
        return ended.result()
    except (workers.WorkerDied, workers.WorkStopped):
        saved = work.saved_outcome()
        if saved is None:
            raise
        return 200, json.dumps(saved[0])
    finally:
        work.remove_files()


class Edits(Body):
    geojson: FeatureCollection
    layer: Optional[StrictStr] = None
    # Checked with the file it names.
    path: Optional[StrictStr] = None
    # Of a CSV table: for each feature, the line it was read from and what changed (csv_table.write_table).
    records: Optional[list] = None
    # Of the files as the page read them (source_stamp).
    stamp: Optional[dict] = None

    refusals: ClassVar[dict] = {"geojson": "The edits must be a GeoJSON FeatureCollection.",
                                "layer": '"layer" must be a text.',
                                "path": "The layer has no source file to save to.",
                                "records": '"records" must be a list.',
                                "stamp": source_stamp.NOT_A_STAMP}


def answer_bytes(raw: bytes, job_id: str, folder: str) -> tuple:
    """The status and JSON body of "/vector/write" for a request body, with
    `folder` to work in; runs in a worker process."""
    try:
        body = Edits.read(parse_object(raw))
        answer = write_to_source(body.path, body.geojson, body.layer, jobs.Task(job_id, folder), body.records,
                                 body.stamp)
    except (RequestError, WriteError, JobError, csv_table.TableError, database_save.SaveError,
            typed_features.FieldError) as error:
        return 400, json.dumps({"detail": str(error)})
    except Exception as error:  # noqa: BLE001 - a fault of the writer still answers the page, which shows it
        return 500, json.dumps({"detail": f"The processing server failed while saving the edits "
                                          f"({type(error).__name__}: {jobs.cut_addresses(str(error))[:300]}); "
                                          "the source file may not hold them."})
    return 200, json.dumps(answer)
