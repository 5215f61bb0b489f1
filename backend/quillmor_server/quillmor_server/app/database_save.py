"""Edits saved into a database file (a GeoPackage, a SpatiaLite file) in
place, through SQLite, as GDAL's update mode writes: one transaction
replaces the layer's features, so SQLite's locks, its write-ahead log and
any journal a killed writer left are handled as for every program that
has the file open. Replacing the file by renaming a new one over it would
leave beside it the old file's log or journal, which SQLite would then
play onto the new file. The layer keeps its table, fields and other
layers; the file keeps its permission bits and owner."""
import os
import uuid

from osgeo import gdal, osr

from . import database_sides, jobs, kept_geometry, paths, typed_features

# How long a save waits for another program's write to end before it gives up.
BUSY_MILLISECONDS = 10_000
# A table every such file of the driver holds (GeoPackage) or a SpatiaLite file holds.
LOCKED_TABLE = {"GPKG": "gpkg_contents", "SQLite": "geometry_columns"}
IN_USE = ("Another program is writing to {name}; the edits were not saved. Save again once it has "
          "finished writing.")


class SaveError(ValueError):
    """A save the server refuses; its text is shown to the user."""


def _wgs84_to(reference):
    if reference is None:
        return None
    source = osr.SpatialReference()
    source.ImportFromEPSG(4326)
    target = reference.Clone()
    for system in (source, target):
        system.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    return osr.CoordinateTransformation(source, target)


def save_in_place(path: str, driver: str, layer_of, features: list, work: jobs.Task, unchanged=None) -> int:
    """Saves `features` into the layer `layer_of(dataset)` of the database
    `path`, in one transaction; answers how many the layer holds. A feature
    whose id is a feature of the layer updates it, and changes only the
    values and geometry that differ from it: the columns the page does not
    read (BLOBs) and the coordinates it drops (M) stay. Features without
    such an id are added, and the layer's features not sent are deleted.
    The save claims `work`'s end once its transaction is committed: a
    worker killed before that leaves the file as it was. `unchanged` runs
    once the transaction holds SQLite's write lock, before any change: it
    raises when the file is no longer what the page read, and no other
    program can commit after it."""
    database_sides.refuse_before_save(path)
    name = os.path.basename(path)
    gdal.SetThreadLocalConfigOption("OGR_SQLITE_PRAGMA", f"busy_timeout={BUSY_MILLISECONDS}")
    try:
        dataset = gdal.OpenEx(path, gdal.OF_VECTOR | gdal.OF_UPDATE, allowed_drivers=[driver])
    except RuntimeError as error:
        _refuse_if_busy(error, name)
        raise
    finally:
        gdal.SetThreadLocalConfigOption("OGR_SQLITE_PRAGMA", None)
    try:
        layer = layer_of(dataset)
        transform = _wgs84_to(layer.GetSpatialRef())
        dataset.StartTransaction()
        try:
            if unchanged is not None:
                _take_write_lock(dataset, driver)
                unchanged()
            _merge(layer, features, transform)
            count = layer.GetFeatureCount()
            with paths.stop_held():
                dataset.CommitTransaction()
                work.commit({"feature_count": count}, uuid.uuid4().hex[:12])
        except BaseException:
            _roll_back(dataset)
            raise
        return count
    except RuntimeError as error:
        _refuse_if_busy(error, name)
        raise
    finally:
        dataset = None


def _take_write_lock(dataset, driver: str) -> None:
    """Makes the open transaction SQLite's writer now (it would be at its
    first change): a statement that writes nothing to a table such a file
    holds. A SQLite file without that table is left to its first change."""
    table = LOCKED_TABLE[driver]
    try:
        dataset.ExecuteSQL(f"UPDATE {table} SET rowid = rowid WHERE 0")
    except RuntimeError as error:
        if f"no such table: {table}" not in str(error):
            raise


def _merge(layer, features: list, transform) -> None:
    """Updates, adds and deletes the layer's features as `features` say."""
    layer.SetIgnoredFields([layer.GetLayerDefn().GetFieldDefn(i).GetName()
                            for i in range(layer.GetLayerDefn().GetFieldCount())] + ["OGR_GEOMETRY"])
    stored = {feature.GetFID() for feature in layer}
    layer.SetIgnoredFields([])
    typed_features.add_missing_fields(layer, features)
    fields = typed_features.field_indexes(layer)
    sent = {}
    for number, given in enumerate(features, start=1):
        identifier = typed_features.feature_id(given)
        if identifier in sent:
            raise SaveError(f"Features {sent[identifier]} and {number} have the same id ({identifier}); "
                            "the edits were not saved.")
        if identifier in stored:
            sent[identifier] = number
            _update(layer, fields, given, number, transform, identifier)
        else:
            if identifier is not None:
                sent[identifier] = number
            typed_features.add(layer, fields, given, number, transform, identifier)
    for identifier in stored - sent.keys():
        layer.DeleteFeature(identifier)


def _update(layer, fields: dict, given: dict, number: int, transform, identifier: int) -> None:
    feature = layer.GetFeature(identifier)
    changed = typed_features.set_values(feature, fields, given, number)
    old = feature.GetGeometryRef()
    new = typed_features.geometry_of(given, number, transform)
    if not kept_geometry.same(old, new):
        feature.SetGeometryDirectly(typed_features.in_dimensions(kept_geometry.moved(old, new), layer.GetGeomType()))
        changed = True
    if changed and layer.SetFeature(feature) != 0:
        raise SaveError(f"Feature {number} could not be written; the edits were not saved.")


def _roll_back(dataset) -> None:
    try:
        dataset.RollbackTransaction()
    except RuntimeError:
        pass  # nothing was begun, or it ended with the error


def _refuse_if_busy(error: RuntimeError, name: str) -> None:
    """SQLite's "database is locked" said as what it means here."""
    if "database is locked" in str(error) or "database is busy" in str(error):
        raise SaveError(IN_USE.format(name=name)) from error
