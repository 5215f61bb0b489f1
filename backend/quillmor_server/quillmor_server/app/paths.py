"""Paths that a request names: the data files the user picked, and where the
user chose to save a result.

A request's path is plain text from the page. It is taken only when it is
absolute, free of NUL and of ".." pieces, names a data file of a kind the
tools read (never a hidden file or one inside a hidden folder, where
credentials and application state live, nor a system folder), judged by
where it really is once links are resolved. Inputs are copied into the
job's own folder through file descriptors opened without following links,
so the tools only ever open the job's copies: a link swapped in after the
check is refused, never followed. A copy the tools only read is a hard link
to the opened file where the file system allows one; any other copy keeps
the holes of a sparse file as holes. What an input's content names is not
followed either: the tools open it only with the drivers its extension
names (never as a VRT), and an input whose content reads other files (a
database's virtual tables, a netCDF file's external storage, a MapInfo
seamless table or view, a raster whose spill file or overviews lie
elsewhere) is refused.
Results are saved beside the chosen path in temporary files, synced, then
renamed over it, all files of a format together."""
import contextlib
import errno
import json
import os
import re
import signal
import stat
import threading
import uuid

from . import database_copy
from .jobs import JobError, read_claim, runtime_dir, sync_folder
from .self_contained import refuse_outside_storage

VECTOR_EXTENSIONS = {".geojson", ".json", ".gpkg", ".shp", ".fgb", ".csv", ".kml", ".gml", ".gpx", ".sqlite",
                     ".tab", ".parquet", ".geoparquet"}
RASTER_EXTENSIONS = {".tif", ".tiff", ".img", ".jp2", ".png", ".jpg", ".jpeg", ".asc", ".nc"}
# The GDAL drivers that read each kind of input: an input is opened with
# these alone, never through a format whose content names other files or
# addresses (a VRT, above all) that the user did not pick. A raster kind
# has one driver: rasterio opens with one name.
DRIVERS = {".geojson": ("GeoJSON", "GeoJSONSeq"), ".json": ("GeoJSON", "ESRIJSON", "TopoJSON", "GeoJSONSeq"),
           ".gpkg": ("GPKG",), ".shp": ("ESRI Shapefile",), ".fgb": ("FlatGeobuf",), ".csv": ("CSV",),
           ".kml": ("KML", "LIBKML"), ".gml": ("GML",), ".gpx": ("GPX",), ".sqlite": ("SQLite", "GPKG"),
           ".tab": ("MapInfo File",), ".parquet": ("Parquet",), ".geoparquet": ("Parquet",),
           ".gdb": ("OpenFileGDB", "FileGDB"),
           ".tif": ("GTiff",), ".tiff": ("GTiff",), ".img": ("HFA",), ".png": ("PNG",), ".jpg": ("JPEG",),
           ".jpeg": ("JPEG",), ".asc": ("AAIGrid",), ".nc": ("netCDF",), ".jp2": ("JP2OpenJPEG",)}
# The other files of a data set stored in several files, by the main file's extension.
COMPANIONS = {".shp": (".shx", ".dbf", ".prj", ".cpg", ".qix", ".sbn", ".sbx"),
              ".tab": (".dat", ".map", ".id", ".ind")}
# A raster's sidecars, read with it: world files, a projection file, ERDAS
# overviews and spill files, named as the raster without its extension;
# GDAL's own metadata, overviews and mask, named as the whole raster.
RASTER_SIDECARS_OF_STEM = (".tfw", ".tifw", ".wld", ".pgw", ".pngw", ".jgw", ".jpgw", ".prj", ".rrd", ".ige")
RASTER_SIDECARS_OF_NAME = (".aux.xml", ".ovr", ".msk")
SYSTEM_FOLDERS = ("/proc", "/sys", "/dev", "/run", "/etc", "/boot", "/var/lib", "/var/run")
COPY_CHUNK = 1 << 20
# The most data (not counting a sparse file's holes) a copy of an input may hold.
MAX_COPY_DATA = 16 << 30
# Free space a copied input must leave on the runtime folder's file system.
FREE_SPACE_KEPT = 1 << 30


class PathError(JobError):
    """A path the server refuses; its text says why."""


def _extension(name: str) -> str:
    return os.path.splitext(name)[1].lower()


def drivers(path: str) -> list:
    """The GDAL drivers that may open the input `path`, by its extension."""
    return list(DRIVERS[_extension(path.rstrip("/"))])


def _checked_text(path, what: str) -> str:
    if not isinstance(path, str) or not path.strip():
        raise PathError(f"The {what} is missing.")
    if "\0" in path:
        raise PathError(f"The {what} contains a NUL character.")
    if not path.startswith("/") or path.startswith("//"):
        raise PathError(f"The {what} must be an absolute path.")
    if ".." in path.split("/"):
        raise PathError(f'The {what} must not contain "..".')
    # Links are followed here, once: every check below is on the real place,
    # and the folders are then opened refusing any link swapped in since.
    return os.path.realpath(path)


def _under(path: str, folder: str) -> bool:
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def _allowed_place(path: str, what: str) -> None:
    runtime = runtime_dir()
    if _under(path, runtime):
        return
    if any(_under(path, folder) for folder in SYSTEM_FOLDERS):
        raise PathError(f"The {what} is in a system folder.")
    if any(piece.startswith(".") for piece in path.split("/") if piece):
        raise PathError(f"The {what} is hidden or inside a hidden folder.")


def _open_folder(path: str, what: str) -> int:
    """Opens the folder `path` piece by piece, refusing any link on the way."""
    fd = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    try:
        for piece in [p for p in path.split("/") if p]:
            try:
                inner = os.open(piece, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            except OSError as error:
                raise PathError(f"The {what}'s folder cannot be opened: {path}") from error
            os.close(fd)
            fd = inner
        return fd
    except BaseException:
        os.close(fd)
        raise


def _copy_entry(folder_fd: int, name: str, target: str, job, link: bool = True) -> bool:
    """Places the regular file `name` of the open folder at `target`; False when it is not one.

    The file is hard-linked when it can be (nothing is copied, whatever its
    size), and the link is kept only when it is the very file opened here
    without following links. Otherwise it is copied, when the target's file
    system has room for it."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=folder_fd)
    except FileNotFoundError:
        return False
    except OSError as error:
        if error.errno == errno.ENAMETOOLONG:  # a companion's name longer than any file's
            return False
        raise PathError(f"Cannot read {name}: {error.strerror}") from error
    with os.fdopen(fd, "rb") as source:
        opened = os.fstat(source.fileno())
        if not stat.S_ISREG(opened.st_mode):
            return False
        if link and _linked(folder_fd, name, target, opened):
            return True
        data = allocated(opened)
        if data > MAX_COPY_DATA:
            raise PathError(f"{name} holds more than {MAX_COPY_DATA >> 30} GiB of data, more than the server copies "
                            "to prepare it for processing.")
        free = os.statvfs(os.path.dirname(target))
        if data > free.f_bavail * free.f_frsize - FREE_SPACE_KEPT:
            raise PathError(f"There is not enough free space to prepare {name} for processing.")
        with open(target, "wb") as copy:
            copy_sparse(source.fileno(), copy.fileno(), opened.st_size, job)
    return True


def allocated(status) -> int:
    """The bytes a file really holds on disk: a sparse file's holes take none."""
    return min(status.st_size, status.st_blocks * 512)


def copy_sparse(source_fd: int, target_fd: int, size: int, job=None) -> None:
    """Copies `size` bytes of the source into the empty target, holes as
    holes: the ranges the file system reports as holes are skipped at once,
    and so are whole chunks of zeros within data, and the target is then
    given the source's length. A 2 GiB file that holds a few kilobytes
    copies in milliseconds and stays as small on disk."""
    offset = 0
    while offset < size:
        try:
            start = os.lseek(source_fd, offset, os.SEEK_DATA)
            end = min(size, os.lseek(source_fd, start, os.SEEK_HOLE))
        except OSError as error:
            if error.errno == errno.ENXIO:  # nothing but a hole from offset on
                break
            start, end = offset, size  # holes cannot be asked for here: zeros are still skipped
        position = start
        while position < end:
            chunk = os.pread(source_fd, min(COPY_CHUNK, end - position), position)
            if not chunk:  # the file is shorter than it was
                break
            if job is not None:
                job.report(job.progress)
            if chunk.count(0) != len(chunk):
                written = 0
                while written < len(chunk):
                    written += os.pwrite(target_fd, memoryview(chunk)[written:], position + written)
            position += len(chunk)
        if position <= offset:
            break
        offset = position
    os.ftruncate(target_fd, size)


def _linked(folder_fd: int, name: str, target: str, opened) -> bool:
    try:
        os.link(name, target, src_dir_fd=folder_fd, follow_symlinks=False)
    except OSError:  # another file system, or links refused: the caller copies
        return False
    made = os.lstat(target)
    if (made.st_dev, made.st_ino) != (opened.st_dev, opened.st_ino) or not stat.S_ISREG(made.st_mode):
        os.unlink(target)  # the name changed since it was opened
        return False
    return True


def check_input(path, extensions) -> str:
    """The real path of the data file (or ".gdb" folder) the request names;
    PathError when it is not one the server may read."""
    path = _checked_text(path, "input path")
    name = os.path.basename(path)
    _allowed_place(path, "input path")
    if name.lower().endswith(".gdb"):
        if not os.path.isdir(path):
            raise PathError(f"The input folder does not exist: {path}")
        return path
    if _extension(name) not in extensions:
        raise PathError(f"The input path is not a file kind this tool reads: {name}")
    if not os.path.isfile(path):
        raise PathError(f"The input file does not exist: {path}")
    return path


def copy_input(path: str, job, link: bool = True) -> str:
    """Copies a data file that check_input answered (a Shapefile or a MapInfo
    table with its companions, a raster with its sidecars, a ".gdb" folder
    with its files) into the job's "input" folder, and answers the copy's
    path. `link` False makes real copies, for work that writes to them."""
    folder_path, name = os.path.split(path)
    into = job.path("input")
    os.makedirs(into, mode=0o700, exist_ok=True)
    folder = _open_folder(folder_path, "input path")
    try:
        if name.lower().endswith(".gdb"):
            try:
                gdb = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=folder)
            except OSError as error:
                raise PathError(f"The input folder cannot be read: {path}") from error
            try:
                copy = os.path.join(into, name)
                os.mkdir(copy, 0o700)
                for entry in os.listdir(gdb):
                    _copy_entry(gdb, entry, os.path.join(copy, entry), job, link)
            finally:
                os.close(gdb)
            return copy
        copy = os.path.join(into, name)
        if _extension(name) in database_copy.KINDS:
            copied = database_copy.copy_database(
                folder, name, copy, lambda entry, made, may_link: _copy_entry(folder, entry, made, job, link and may_link))
        else:
            copied = _copy_entry(folder, name, copy, job, link)
        if not copied:
            raise PathError(f"The input path is not a readable file: {path}")
        for spellings in _companion_names(name):
            for variant in spellings:
                if _copy_entry(folder, variant, os.path.join(into, variant), job, link):
                    break
        raster = _extension(name) in RASTER_EXTENSIONS
        refuse_outside_storage(copy, name, drivers(name)[0] if raster else None)
        return copy
    finally:
        os.close(folder)


def _companion_names(name: str) -> list:
    """The companions a data file may have beside it, each as its spellings:
    the extension as listed, then in capitals."""
    stem, extension = os.path.splitext(name)
    named = [(stem, sibling) for sibling in COMPANIONS.get(extension.lower(), ())]
    if extension.lower() in RASTER_EXTENSIONS:
        named += [(stem, sibling) for sibling in RASTER_SIDECARS_OF_STEM]
        named += [(name, sibling) for sibling in RASTER_SIDECARS_OF_NAME]
    return [(base + sibling, base + sibling.upper()) for base, sibling in named]


def output_target(path, extension: str) -> tuple:
    """Checks where the user chose to save a result: (folder, file name)."""
    path = _checked_text(path, "output path")
    folder_path, name = os.path.split(path)
    _allowed_place(path, "output path")
    if _extension(name) != extension:
        raise PathError(f'The output path must end in "{extension}".')
    os.close(_open_folder(folder_path, "output path"))
    return folder_path, name


def data_set_files(folder: str, name: str) -> list:
    """The files of the data set `name` in `folder`: the file itself, then
    those of its companions that are there."""
    stem = os.path.splitext(name)[0]
    return [name] + [stem + ext for ext in COMPANIONS.get(_extension(name), ())
                     if os.path.exists(os.path.join(folder, stem + ext))]


def _old_companions(names: list) -> list:
    """The companions, in either case, that a data set saved as `names` may
    find beside it from an older set and that none of `names` replaces: an
    old spatial index or projection file would describe the old contents."""
    stems = [(os.path.splitext(name)[0], COMPANIONS.get(_extension(name), ())) for name in names]
    return [stem + variant for stem, companions in stems for ext in companions
            for variant in (ext, ext.upper()) if stem + variant not in names]


def save_files(sources: list, folder_path: str, names: list, task=None, result=None, before_renames=None) -> None:
    """Saves each job file over the matching name in the chosen folder, all
    or nothing, so a format of several files (Shapefile, MapInfo) is never
    left as a mix of old and new parts: every file is first copied to a
    temporary file in that folder and synced; only once all are complete
    are they renamed into place, and the old set's other companions (an
    index, a projection file the new set lacks) removed, with a stop held
    off until that is done. Each file keeps the permission bits of the file
    it replaces (a new companion those of the set's first file).

    Before the renames, the save records them (and the removals) durably,
    with the identity of each file they touch, then claims `task`'s end for
    `result` (see the jobs module): a cancel that came first calls the save
    off, raising Cancelled. From the claim on, the save ends with the whole
    new set in place: a process killed midway leaves the record, by which
    the server finishes the renames (when it sees the worker die, or at its
    next start) as long as every file is as the save left it. A save
    without a task counts as claimed once its renames are recorded. Before
    the claim, a failure removes the temporary files, and a killed process
    leaves a record by which the server removes them.

    `before_renames`, when given, is called with the open folder and the
    temporary file of each name once they are complete, as near the renames
    as the save can: an error it raises calls the save off."""
    folder = _open_folder(folder_path, "output path")
    token = uuid.uuid4().hex[:12]
    temporaries = [f".{name}.quillmor-{os.getpid()}-{token}.tmp" for name in names]
    renames = [list(pair) for pair in zip(temporaries, names)]
    place = os.fstat(folder)
    # The folder first: a record cut short still tells where its temporaries are.
    saved = {"folder": folder_path, "place": [place.st_dev, place.st_ino], "temporaries": temporaries}
    record = _record_save(token, saved)
    try:
        try:
            modes = _kept_modes(folder, names)
            for source, temporary, mode in zip(sources, temporaries, modes):
                fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644, dir_fd=folder)
                with os.fdopen(fd, "wb") as out, open(source, "rb") as data:
                    if mode is not None:
                        os.fchmod(out.fileno(), mode)
                    copy_sparse(data.fileno(), out.fileno(), os.fstat(data.fileno()).st_size)
                    os.fsync(out.fileno())
            with stop_held():
                if before_renames is not None:
                    before_renames(folder, dict(zip(names, temporaries)))
                removals = _old_companions(names)
                claim = task.claim_path if task is not None else None
                found = {name: _identity(folder, name) for name in temporaries + names + removals}
                _record_save(token, {**saved, "renames": renames, "removals": removals, "claim": claim,
                                     "mark": token, "found": found})
                if task is not None:
                    task.commit(result, token)
                _finish(folder, renames, removals, names)
        except BaseException:
            _unlink_all(folder, temporaries)
            raise
        os.fsync(folder)
    finally:
        os.close(folder)
        os.unlink(record)


def _kept_modes(folder: int, names: list) -> list:
    """The permission bits each new file takes: those of the file it
    replaces, else those of the set's first file; None (the default) when
    neither is there."""
    def mode(name):
        try:
            found = os.stat(name, dir_fd=folder, follow_symlinks=False)
        except FileNotFoundError:
            return None
        return stat.S_IMODE(found.st_mode) if stat.S_ISREG(found.st_mode) else None

    first = mode(names[0]) if names else None
    return [own if own is not None else first for own in map(mode, names)]


def _identity(folder: int, name: str):
    """What tells a file from any that takes its name later: [device, inode,
    size, modification time]; None when there is no such file."""
    try:
        found = os.stat(name, dir_fd=folder, follow_symlinks=False)
    except FileNotFoundError:
        return None
    return [found.st_dev, found.st_ino, found.st_size, found.st_mtime_ns]


# Called, when set, at each named step of a save's renames ("rename 0",
# "rename 1", ..., "removals"): tests set it in a worker to stop a save there.
save_step = None


def _finish(folder: int, renames: list, removals: list, names: list) -> None:
    """Makes the renames, then removes the old set's other companions, none
    of which may be one of the new set's `names` under another name."""
    for index, (temporary, name) in enumerate(renames):
        if save_step is not None:
            save_step(f"rename {index}")
        os.rename(temporary, name, src_dir_fd=folder, dst_dir_fd=folder)
    if save_step is not None:
        save_step("removals")
    _unlink_others(folder, removals, names)


def _unlink_all(folder: int, names) -> None:
    for name in names:
        try:
            os.unlink(name, dir_fd=folder)
        except FileNotFoundError:
            pass


def _unlink_others(folder: int, names, kept) -> None:
    """Removes `names`, but none that is one of the `kept` files under
    another name (a folder that ignores the case of names)."""
    kept_files = set()
    for name in kept:
        try:
            made = os.stat(name, dir_fd=folder, follow_symlinks=False)
        except FileNotFoundError:
            continue
        kept_files.add((made.st_dev, made.st_ino))
    for name in names:
        try:
            found = os.stat(name, dir_fd=folder, follow_symlinks=False)
        except FileNotFoundError:
            continue
        if (found.st_dev, found.st_ino) not in kept_files:
            _unlink_all(folder, [name])


# Signals that stop a worker; held off while a save renames its files.
STOPPING_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


@contextlib.contextmanager
def stop_held():
    """Defers SIGTERM, SIGINT and SIGHUP until the block ends, then takes
    the first one that came as it would have been taken. Only the main
    thread can hold signals off; a worker process runs its work there."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    came = []
    previous = {number: signal.signal(number, lambda given, _frame: came.append(given))
                for number in STOPPING_SIGNALS}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
        if came:
            os.kill(os.getpid(), came[0])


def _saves_folder() -> str:
    return os.path.join(runtime_dir(), "interrupted-saves")


def _record_save(token: str, saved: dict) -> str:
    """Writes (or replaces, whole) the save's record, durably: a record is
    read either as it was or as it is now, never half written."""
    folder = _saves_folder()
    os.makedirs(folder, mode=0o700, exist_ok=True)
    record = os.path.join(folder, f"{os.getpid()}-{token}.json")
    with open(record + ".part", "w", encoding="utf-8") as out:
        json.dump(saved, out)
        out.flush()
        os.fsync(out.fileno())
    os.rename(record + ".part", record)
    sync_folder(folder)
    return record


RECORD_NAME = re.compile(r"([0-9]+)-([0-9a-f]{12})\.json")
MAX_RECORD = 1 << 20


def _plain_name(name) -> bool:
    return isinstance(name, str) and name not in ("", ".", "..") and "/" not in name and "\0" not in name


def _claimed(saved: dict) -> bool:
    """Whether the recorded save had claimed its end: its renames were
    recorded, and its task's end holds the save's mark (or it had no task)."""
    if "renames" not in saved:
        return False
    return saved["claim"] is None or (isinstance(saved["claim"], str) and read_claim(saved["claim"]) == saved["mark"])


def _own_names(names: list) -> bool:
    """Whether `names` can be what a save writes: data files of the kinds
    the server saves and their companions, nothing else."""
    if not names or not all(_plain_name(name) for name in names):
        return False
    mains = [name for name in names if _extension(name) in VECTOR_EXTENSIONS | RASTER_EXTENSIONS]
    companions = {os.path.splitext(main)[0] + variant for main in mains
                  for ext in COMPANIONS.get(_extension(main), ()) for variant in (ext, ext.upper())}
    return bool(mains) and all(name in mains or name in companions for name in names)


def _as_left(folder: int, saved: dict, renames: list, removals: list) -> bool:
    """Whether every file the save touches is as the save left it: each
    target still the file it replaces, or already its own new file, each
    temporary not yet renamed the one it wrote, each removal the old file."""
    found = saved.get("found")
    if not isinstance(found, dict):
        return False
    for temporary, name in renames:
        written, replaced, now = found.get(temporary), found.get(name), _identity(folder, name)
        if written is None:
            return False
        if _identity(folder, temporary) is None:
            if now != written:  # renamed, then replaced by another program's file
                return False
        elif _identity(folder, temporary) != written or now != replaced:
            return False
    return all(_identity(folder, name) in (None, found.get(name)) for name in removals)


def _end_interrupted(folder: int, saved: dict, pid: str, token: str) -> None:
    """Finishes a claimed save from its record, the renames it had not made
    yet and the removals, when every file is as the save left it; otherwise
    (or for a save that had not claimed its end) removes its temporary
    files and leaves the user's files as they are."""
    temporaries = [name for name in saved["temporaries"] if isinstance(name, str) and name.startswith(".")
                   and name.endswith(f".quillmor-{pid}-{token}.tmp")]
    names = [name for _, name in saved.get("renames", [])] if isinstance(saved.get("renames"), list) else []
    renames = [(temporary, name) for temporary, name in saved.get("renames", [])
               if temporary == f".{name}.quillmor-{pid}-{token}.tmp" and temporary in temporaries]
    removals = saved.get("removals", [])
    if (not _claimed(saved) or len(renames) != len(names) or not _own_names(names)
            or not isinstance(removals, list) or not set(removals) <= set(_old_companions(names))
            or not _as_left(folder, saved, renames, removals)):
        _unlink_all(folder, temporaries)
        return
    left = [(temporary, name) for temporary, name in renames if _identity(folder, temporary) is not None]
    _finish(folder, left, removals, names)
    os.fsync(folder)


def _output_folder(saved: dict) -> int:
    """The recorded save's folder, opened, when it is still the output place
    the save was checked for; PathError otherwise."""
    folder_path = saved.get("folder") if isinstance(saved, dict) else None
    if not isinstance(folder_path, str) or _checked_text(folder_path, "output path") != folder_path:
        raise PathError("The recorded folder is not where it was.")
    _allowed_place(folder_path, "output path")
    folder = _open_folder(folder_path, "output path")
    place = os.fstat(folder)
    if "place" in saved and saved["place"] != [place.st_dev, place.st_ino]:
        os.close(folder)
        raise PathError("The recorded folder is another folder now.")
    return folder


def _read_record(record_folder: int, entry: str):
    """The record `entry`, read without waiting or following a link: its
    JSON, else what a record cut short still tells (its folder), else None."""
    try:
        fd = os.open(entry, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=record_folder)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        text = os.read(fd, MAX_RECORD).decode("utf-8", "replace")
    finally:
        os.close(fd)
    try:
        saved = json.loads(text)
        return saved if isinstance(saved, dict) else None
    except ValueError:
        pass
    opening = '{"folder": '
    if not text.startswith(opening):
        return None
    try:
        folder, _ = json.JSONDecoder().raw_decode(text, len(opening))
    except ValueError:
        return None
    return {"folder": folder, "temporaries": []}


def _drop_temporaries_of(folder: int, pid: str, token: str) -> None:
    """Removes the temporary files that the save `pid`-`token` made in the folder."""
    ending = f".quillmor-{pid}-{token}.tmp"
    _unlink_all(folder, [name for name in os.listdir(folder) if name.startswith(".") and name.endswith(ending)])


def _end_recorded(record_folder: int, entry: str) -> None:
    named = RECORD_NAME.fullmatch(entry)
    saved = _read_record(record_folder, entry) if named else None
    if saved is None:
        return
    try:
        folder = _output_folder(saved)
    except (PathError, OSError, TypeError):
        return  # a folder outside the place it was checked for is left alone
    try:
        pid, token = named.groups()
        if "renames" in saved or saved.get("temporaries"):
            _end_interrupted(folder, saved, pid, token)
        else:  # a record cut short
            _drop_temporaries_of(folder, pid, token)
    finally:
        os.close(folder)


def finish_interrupted_saves(pid=None) -> None:
    """Ends the saves that the process `pid` (any process when None: at the
    server's start) began and never ended: one that had claimed its end,
    with every file as it left them, is finished, so the user's folder
    holds the whole new set; any other leaves the user's files as they are,
    its temporary files removed. No entry of the records folder stops or
    holds this up: each is opened without waiting or following links, read
    up to a limit, and one that cannot be acted on is dropped."""
    try:
        record_folder = os.open(_saves_folder(), os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError:
        return
    try:
        for entry in os.listdir(record_folder):
            if pid is not None and not entry.startswith(f"{pid}-"):
                continue
            try:
                if not entry.endswith(".part"):  # a record being replaced: the one it replaces is read
                    _end_recorded(record_folder, entry)
            except (OSError, ValueError, KeyError, TypeError, AttributeError):
                pass  # a record that cannot be acted on is dropped
            try:
                os.unlink(entry, dir_fd=record_folder)
            except OSError:
                pass  # a folder among the records stays; it is never read
    finally:
        os.close(record_folder)
