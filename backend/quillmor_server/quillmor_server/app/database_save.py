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

from . import database_sides, jobs, paths, typed_features

# How long a save waits for another program's write to end before it gives up.
BUSY_MILLISECONDS = 10_000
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


def save_in_place(path: str, driver: str, layer_of, features: list, work: jobs.Task) -> int:
    """Replaces the features of the layer `layer_of(dataset)` of the
    database `path` with `features`, in one transaction; answers how many
    the layer holds. The save claims `work`'s end once its transaction is
    committed: a worker killed before that leaves the file as it was."""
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
            for number in [feature.GetFID() for feature in layer]:
                layer.DeleteFeature(number)
            typed_features.fill(layer, features, transform, keep_ids=True)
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


def _roll_back(dataset) -> None:
    try:
        dataset.RollbackTransaction()
    except RuntimeError:
        pass  # nothing was begun, or it ended with the error


def _refuse_if_busy(error: RuntimeError, name: str) -> None:
    """SQLite's "database is locked" said as what it means here."""
    if "database is locked" in str(error) or "database is busy" in str(error):
        raise SaveError(IN_USE.format(name=name)) from error
