"""Another program writing to a GeoPackage, run as its own process:
`package_writer.py KIND PATH` adds features to the layer "roads" and
prints "ready" once they are where KIND says:
- "wal": 90 features committed in write-ahead-log mode, then the writer is
  killed, so they are only in the log;
- "wal-open": the same, and the writer keeps the file open until its
  standard input closes, then closes it normally;
- "journal": 3000 features written but never committed, with a cache so
  small that pages reach the file, then the writer is killed: a hot
  journal holds the pages the file must get back."""
import os
import signal
import sys

from osgeo import gdal, ogr

KILLED_AFTER = {"wal": 90, "wal-open": 90, "journal": 3000}


def main(kind: str, path: str) -> None:
    gdal.UseExceptions()
    if kind.startswith("wal"):
        gdal.SetConfigOption("OGR_SQLITE_JOURNAL", "WAL")
    else:
        gdal.SetConfigOption("OGR_SQLITE_PRAGMA", "cache_size=2")
    dataset = gdal.OpenEx(path, gdal.OF_VECTOR | gdal.OF_UPDATE)
    layer = dataset.GetLayerByName("roads")
    dataset.StartTransaction()
    for number in range(KILLED_AFTER[kind]):
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetField("name", "x" * 400 + str(number))
        feature.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({number % 90} {number % 45})"))
        layer.CreateFeature(feature)
    if kind.startswith("wal"):
        dataset.CommitTransaction()
    print("ready", flush=True)
    if kind == "wal-open":
        sys.stdin.read()
        layer = dataset = None
        return
    os.kill(os.getpid(), signal.SIGKILL)


def make_base(path: str, other: bool = True) -> None:
    """A GeoPackage whose layer "roads" holds 10 points, and with `other` a second layer."""
    from osgeo import osr

    gdal.UseExceptions()
    dataset = gdal.GetDriverByName("GPKG").Create(path, 0, 0, 0, gdal.GDT_Unknown)
    wgs84 = osr.SpatialReference()
    wgs84.ImportFromEPSG(4326)
    for name, count in (("roads", 10), ("other", 2))[:2 if other else 1]:
        layer = dataset.CreateLayer(name, wgs84, ogr.wkbPoint)
        layer.CreateField(ogr.FieldDefn("name", ogr.OFTString))
        for number in range(count):
            feature = ogr.Feature(layer.GetLayerDefn())
            feature.SetField("name", f"{name} {number}")
            feature.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({number} {number})"))
            layer.CreateFeature(feature)
    dataset = None


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
