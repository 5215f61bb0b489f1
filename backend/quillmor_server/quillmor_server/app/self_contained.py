"""Refuses a data file whose content makes the tools read other files.

A SQLite database (a GeoPackage, a SpatiaLite file) may declare virtual
tables, whose module decides what they read: SpatiaLite's VirtualText,
VirtualShape and the like read any file they name, GDAL's VirtualOGR any
data set. Which module a table uses is asked of SQLite itself, never read
from the statement's text (SQLite takes comments, quotes and brackets
around the name): the database is opened read-only, on a connection that
has no module but R-tree, and every virtual table is prepared there. An
R-tree table resolves; any other table fails with the name of the module
SQLite found, and only the spatial-index modules of SpatiaLite (which read
the database's own R-trees) are allowed.

A netCDF-4 file is an HDF5 file, whose datasets may keep their bytes in
other files (external storage, or a virtual dataset made of other files'
datasets) and whose links may lead into other files. Such a file is
refused; HDF5 itself reports each link's kind and each dataset's storage.
A classic netCDF file holds all its data.

A MapInfo seamless table or view reads the tables its rows or its
statement name, which may lie anywhere: such a table is refused, found as
GDAL finds it, by a line of its header.

A raster is read with its sidecars, copied beside it: every file GDAL then
says it reads (an ERDAS file's spill file, named in the file, above all)
must be one of them, whether or not the named file exists, and so must the
overviews that GDAL's metadata may name. GDAL opens an overview or mask
file with any driver, so one that is not a GeoTIFF (a VRT naming other
files) is refused before GDAL sees it."""
import contextlib
import ctypes
import ctypes.util
import functools
import os
import re
import shutil
import tempfile
import urllib.parse

from . import offline
from .jobs import JobError

# Tables of these modules read only the database they are in: SpatiaLite's
# spatial index, its elementary geometries and nearest-neighbour tables.
# R-tree tables (GeoPackage's and SpatiaLite's spatial indexes) resolve on
# the checking connection itself.
IN_FILE_MODULES = {"virtualspatialindex", "virtualelementary", "virtualknn", "virtualknn2"}
KEPT_MODULES = (b"rtree", b"rtree_i32")
NO_SUCH_MODULE = "no such module: "
SQLITE_HEADER = b"SQLite format 3\0"
SQLITE_OPEN_READONLY = 0x1
SQLITE_OPEN_URI = 0x40
SQLITE_ROW = 100
# The first bytes of a classic netCDF file (CDF-1, CDF-2 and CDF-5).
CLASSIC_NETCDF = (b"CDF\x01", b"CDF\x02", b"CDF\x05")
# A MapInfo header line (after blanks, in any case) that makes GDAL read the
# table as a view or a seamless table; GDAL ends a line at CR, LF or NUL.
MAPINFO_OTHER_TABLES = (b"create view", b'"\\isseamless" = "true"')
MAPINFO_LINE_END = re.compile(rb"[\r\n\0]")
MAX_MAPINFO_HEADER = 1 << 20
# GDAL's overview and mask files: GeoTIFF or BigTIFF, either byte order.
TIFF_HEADERS = (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+")
TIFF_SIDECARS = (".ovr", ".msk")


class _SqliteError(Exception):
    pass


def refuse_outside_storage(copy: str, name: str, raster_driver=None) -> None:
    """Refuses the input `copy` (shown to the user as `name`), copied with its
    companions, when its content reads other files; `raster_driver` is the
    GDAL driver that reads a raster."""
    extension = os.path.splitext(name)[1].lower()
    if extension in (".gpkg", ".sqlite"):
        _refuse_virtual_tables(copy, name)
    elif extension == ".nc":
        _refuse_hdf5_outside_storage(copy, name)
    elif extension == ".tab":
        _refuse_other_tables(copy, name)
    if raster_driver is not None:
        _refuse_files_beside(copy, name, raster_driver)


def _reads_other_files(name: str) -> JobError:
    return JobError(f"{name} reads other files, which the server does not open.")


def _refuse_other_tables(copy: str, name: str) -> None:
    with open(copy, "rb") as given:
        header = given.read(MAX_MAPINFO_HEADER + 1)
    if len(header) > MAX_MAPINFO_HEADER:
        raise JobError(f"{name} is larger than a MapInfo table's header can be.")
    for line in MAPINFO_LINE_END.split(header):
        if line.lstrip(b" \t\v\f").lower().startswith(MAPINFO_OTHER_TABLES):
            raise _reads_other_files(name)


def _refuse_files_beside(copy: str, name: str, driver: str) -> None:
    folder = os.path.dirname(copy)
    for entry in os.listdir(folder):
        if entry.lower().endswith(TIFF_SIDECARS) and _header(os.path.join(folder, entry), 4) not in TIFF_HEADERS:
            raise JobError(f"{name} has a sidecar file {entry} that is not a GeoTIFF, which the server does not open.")
    if driver == "HFA":
        # GDAL takes an ERDAS file's spill file by the name the file gives,
        # or, when nothing has that name, the file's own ".ige": asked beside
        # the ERDAS files alone (the file and its overviews), it tells the
        # name the file gives, whether or not that exists.
        with tempfile.TemporaryDirectory(dir=os.path.dirname(folder)) as alone:
            for entry in os.listdir(folder):
                if entry == name or entry.lower().endswith(".rrd"):
                    _place(os.path.join(folder, entry), os.path.join(alone, entry))
            _refuse_named_files(os.path.join(alone, name), name, driver)
    _refuse_named_files(copy, name, driver)


def _place(source: str, target: str) -> None:
    try:
        os.link(source, target)
    except OSError:  # a file system without hard links
        shutil.copyfile(source, target)


def _refuse_named_files(path: str, name: str, driver: str) -> None:
    """Refuses the raster at `path` when GDAL would read any file but those
    in its folder, or overviews that its metadata names."""
    from osgeo import gdal

    offline.keep_gdal_offline()
    folder = os.path.dirname(path)
    # GDAL's own messages may name the files it looked for: none is shown.
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    dataset = None
    try:
        try:
            dataset = gdal.OpenEx(path, gdal.OF_RASTER | gdal.OF_READONLY, allowed_drivers=[driver])
        except RuntimeError:
            pass
        if dataset is None:
            return  # the work's own opening says what is wrong
        try:
            overviews = dataset.GetMetadataItem("OVERVIEW_FILE", "OVERVIEWS")
            for number in range(1, dataset.RasterCount + 1):
                # Overviews and a mask are looked for only when asked for.
                band = dataset.GetRasterBand(number)
                band.GetOverviewCount()
                band.GetMaskFlags()
            read = dataset.GetFileList() or []
        except RuntimeError:
            raise JobError(f"{name} cannot be read as a raster.") from None
        inside = [listed[len(folder) + 1:] if listed.startswith(folder + "/") else "" for listed in read]
        if overviews or any(entry in ("", ".", "..") or "/" in entry for entry in inside):
            raise _reads_other_files(name)
    finally:
        dataset = None
        gdal.PopErrorHandler()


def _header(path: str, size: int) -> bytes:
    with open(path, "rb") as given:
        return given.read(size)


def _refuse_virtual_tables(copy: str, name: str) -> None:
    if _header(copy, len(SQLITE_HEADER)) != SQLITE_HEADER:
        return  # not a database: neither GDAL driver opens it
    try:
        modules = _virtual_table_modules(copy)
    except _SqliteError as error:
        raise JobError(f"{name} cannot be read as a database: {error}") from None
    if any(module is not None and module.lower() not in IN_FILE_MODULES for module in modules):
        raise JobError(f"{name} has a table that reads other files, which the server does not open.")


@functools.cache
def _library():
    library = ctypes.CDLL(ctypes.util.find_library("sqlite3") or "libsqlite3.so.0")
    pointer, text = ctypes.c_void_p, ctypes.c_char_p
    library.sqlite3_open_v2.argtypes = [text, ctypes.POINTER(pointer), ctypes.c_int, text]
    library.sqlite3_drop_modules.argtypes = [pointer, ctypes.POINTER(text)]
    library.sqlite3_prepare_v2.argtypes = [pointer, text, ctypes.c_int, ctypes.POINTER(pointer), pointer]
    library.sqlite3_step.argtypes = [pointer]
    library.sqlite3_column_text.argtypes = [pointer, ctypes.c_int]
    library.sqlite3_column_text.restype = text
    library.sqlite3_finalize.argtypes = [pointer]
    library.sqlite3_errmsg.argtypes = [pointer]
    library.sqlite3_errmsg.restype = text
    library.sqlite3_close_v2.argtypes = [pointer]
    return library


def _virtual_table_modules(path: str) -> list:
    """For each virtual table of the database: None when its module is
    R-tree, else the module's name as SQLite parsed it."""
    sqlite = _library()
    database = ctypes.c_void_p()
    # Read-only and immutable: nothing beside the file (a journal) is opened.
    address = f"file:{urllib.parse.quote(path)}?mode=ro&immutable=1".encode()
    opened = sqlite.sqlite3_open_v2(address, ctypes.byref(database), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, None)
    try:
        if opened != 0:
            raise _SqliteError(_message(sqlite, database))
        sqlite.sqlite3_drop_modules(database, (ctypes.c_char_p * (len(KEPT_MODULES) + 1))(*KEPT_MODULES, None))
        # The tables SQLite built from the schema, named as it parsed them.
        with _statement(sqlite, database, "SELECT name FROM pragma_table_list WHERE schema = 'main' "
                                          "AND type = 'virtual'") as listing:
            if listing is None:
                raise _SqliteError(_message(sqlite, database))
            names = []
            while sqlite.sqlite3_step(listing) == SQLITE_ROW:
                names.append((sqlite.sqlite3_column_text(listing, 0) or b"").decode("utf-8", "surrogateescape"))
        modules = []
        for table in names:
            quoted = '"' + table.replace('"', '""') + '"'
            with _statement(sqlite, database, f"SELECT * FROM main.{quoted}") as resolved:
                said = _message(sqlite, database) if resolved is None else ""
            modules.append(said[len(NO_SUCH_MODULE):] if said.startswith(NO_SUCH_MODULE) else None)
        return modules
    finally:
        sqlite.sqlite3_close_v2(database)


@contextlib.contextmanager
def _statement(sqlite, database, text: str):
    """The prepared statement, or None when SQLite refused to prepare it."""
    statement = ctypes.c_void_p()
    prepared = sqlite.sqlite3_prepare_v2(database, text.encode("utf-8", "surrogateescape"), -1,
                                         ctypes.byref(statement), None)
    try:
        yield statement if prepared == 0 else None
    finally:
        sqlite.sqlite3_finalize(statement)


def _message(sqlite, database) -> str:
    said = sqlite.sqlite3_errmsg(database)
    return said.decode("utf-8", "replace") if said else "unknown error"


def _refuse_hdf5_outside_storage(copy: str, name: str) -> None:
    if _header(copy, 4) in CLASSIC_NETCDF:
        return
    try:
        import h5py
    except ImportError:
        raise JobError(f"{name} is a netCDF-4 file, which the server cannot check without h5py.") from None
    try:
        outside = _hdf5_outside_storage(h5py, copy)
    except (OSError, ValueError, KeyError, RuntimeError) as error:
        raise JobError(f"{name} cannot be read as netCDF: {error}") from None
    if outside:
        raise JobError(f"{name} has {outside} stored in other files, which the server does not open.")


def _hdf5_outside_storage(h5py, path: str):
    """What of the HDF5 file keeps its data outside it ("a link", "a
    variable"), or None. Links are listed without being followed, and a
    dataset's storage is read from its creation properties, which opening
    it does not resolve."""
    from h5py import h5d, h5l, h5o

    found = []
    with h5py.File(path, "r") as hdf5:
        def link(_name, info):
            if info.type not in (h5l.TYPE_HARD, h5l.TYPE_SOFT):
                found.append("a link")
                return 1
            return None

        hdf5.id.links.visit(link, info=True)
        if found:
            return found[0]

        def stored(name, info):
            if info.type == h5o.TYPE_DATASET:
                dataset = h5d.open(hdf5.id, name)
                properties = dataset.get_create_plist()
                if properties.get_external_count() > 0 or properties.get_layout() == h5d.VIRTUAL:
                    found.append("a variable")
                    return 1
            return None

        h5o.visit(hdf5.id, stored, info=True)
    return found[0] if found else None
