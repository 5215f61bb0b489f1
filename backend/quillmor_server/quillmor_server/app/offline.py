"""GDAL reads no address on this server's behalf.

The server reads only the files the user picked, yet a data file can name
addresses that GDAL fetches while reading it: a GML file's application
schema (a WFS DescribeFeatureType address), a GeoJSON file's coordinate
system link, a remote file behind a name. Every copy of GDAL loaded in the
process (python3-gdal's, and rasterio's own when its wheel brings one) is
set so that none is fetched: GML's schema download is off, GDAL's HTTP
requests are answered by a refusal without reaching the network, and its
network file systems (/vsicurl/, /vsis3/ and the like) open no file."""
import ctypes

# An extension no file name has: GDAL's network file systems then open nothing.
NO_REMOTE_FILE = ".quillmor-network-is-off"
SETTINGS = ((b"GML_DOWNLOAD_WFS_SCHEMA", b"NO"),
            (b"CPL_VSIL_CURL_ALLOWED_EXTENSIONS", NO_REMOTE_FILE.encode()))
REFUSAL = b"The processing server does not read addresses that data files name."


# The first members of GDAL's answer to a request (CPLHTTPResult): a status, then its texts and data.
class _Result(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int), ("content_type", ctypes.c_void_p), ("error", ctypes.c_void_p)]


# The answer holds more than GDAL's structure has members, all zero: no data.
RESULT_SIZE = 256
_FETCH = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                          ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
# The libraries set so far, by path, each with its callback (kept alive as long as the library).
_SET = {}


def _loaded_gdal_libraries() -> list:
    """The GDAL libraries mapped into this process."""
    with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
        found = {line.split(maxsplit=5)[-1].strip() for line in maps if "/libgdal" in line and ".so" in line}
    return sorted(found)


def keep_gdal_offline() -> None:
    """Sets every GDAL library loaded so far to fetch nothing; call it once GDAL (or rasterio) is imported."""
    for path in _loaded_gdal_libraries():
        if path not in _SET:
            _SET[path] = _set_offline(ctypes.CDLL(path))


def _set_offline(gdal):
    gdal.CPLSetConfigOption.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    for name, value in SETTINGS:
        gdal.CPLSetConfigOption(name, value)
    gdal.CPLCalloc.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
    gdal.CPLCalloc.restype = ctypes.c_void_p
    gdal.CPLStrdup.argtypes = [ctypes.c_char_p]
    gdal.CPLStrdup.restype = ctypes.c_void_p

    def refuse(_address, *_rest):
        # Freed by GDAL (CPLHTTPDestroyResult), so made with its own allocator.
        answer = gdal.CPLCalloc(1, RESULT_SIZE)
        result = _Result.from_address(answer)
        result.status = 1
        result.error = gdal.CPLStrdup(REFUSAL)
        return answer

    callback = _FETCH(refuse)
    gdal.CPLHTTPSetFetchCallback.argtypes = [_FETCH, ctypes.c_void_p]
    gdal.CPLHTTPSetFetchCallback(callback, None)
    return callback
