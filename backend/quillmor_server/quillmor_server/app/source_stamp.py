"""What tells whether a layer's source file is still what the page read:
the size and modification time (in milliseconds, as the page's file
statistics give them) of the file, of the write-ahead log beside a
database file and of a Shapefile's attribute table. The page sends the
stamp of the files as it read them with a save; the save refuses when the
files differ, checked as near its writing as it can, and answers the stamp
of the files it wrote, for the next save."""
import os

from .jobs import JobError

CHANGED = ("The file changed on disk after this layer read it (another program wrote to it), so nothing was saved. "
           "Remove the layer and add its file again to read it as it is now, then make the edits again.")
NOT_A_STAMP = '"stamp" must map the names of the layer\'s files to their size and time.'


class SourceChanged(JobError):
    """The file is no longer what the page read; nothing was written."""


def stamp_names(name: str) -> tuple:
    """The names a stamp of the data file `name` may hold: the file, its log, its attribute table."""
    stem, extension = os.path.splitext(name)
    dbf = ".DBF" if extension.isupper() else ".dbf"
    return name, name + "-wal", stem + dbf


def renamed(stamp: dict, name: str, other: str) -> dict:
    """A stamp of the data file `name` with each file named as the same file of the data file `other`."""
    names = dict(zip(stamp_names(name), stamp_names(other)))
    return {names[key]: value for key, value in stamp.items()}


def checked(stamp, given: str, name: str):
    """The page's stamp of the data file it calls `given`, checked and
    named after the data file `name` it is (a link the user picked may bear
    another name); None when the page sent none."""
    if stamp is None:
        return None
    if not isinstance(stamp, dict) or given not in stamp or not set(stamp) <= set(stamp_names(given)):
        raise JobError(NOT_A_STAMP)
    for value in stamp.values():
        fine = value is None or (isinstance(value, list) and len(value) == 2 and
                                 all(type(part) is int and 0 <= part < 2 ** 63 for part in value))
        if not fine:
            raise JobError(NOT_A_STAMP)
    return renamed(stamp, given, name)


def stamp_of(folder: int, name: str):
    """[size, modification time in ms] of the file `name` in the open
    folder, following a link as the page's reading does; None when there is
    no such file."""
    try:
        found = os.stat(name, dir_fd=folder)
    except FileNotFoundError:
        return None
    return [found.st_size, found.st_mtime_ns // 1_000_000]


def _same(name: str, now, expected) -> bool:
    """Whether a file is as stamped. An empty write-ahead log holds nothing,
    as no log does: SQLite makes an empty one when a database opens, and
    another program's commits reach the database itself before its log is
    emptied, so they change the database's stamp."""
    if name.endswith("-wal") and (now is None or now[0] == 0) and (expected is None or expected[0] == 0):
        return True
    return now == expected


def refuse_changed(folder: int, expected: dict) -> None:
    """Raises SourceChanged when any file of `expected` differs from its stamp."""
    if not all(_same(name, stamp_of(folder, name), stamp) for name, stamp in expected.items()):
        raise SourceChanged(CHANGED)


def now(folder: int, names) -> dict:
    """The stamp of the files `names` in the open folder as they are now."""
    return {name: stamp_of(folder, name) for name in names}


def _folder(path: str) -> int:
    return os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)


def refuse_changed_at(folder_path: str, expected: dict) -> None:
    """refuse_changed for the folder at `folder_path`."""
    folder = _folder(folder_path)
    try:
        refuse_changed(folder, expected)
    finally:
        os.close(folder)


def now_at(folder_path: str, names) -> dict:
    """now for the folder at `folder_path`."""
    folder = _folder(folder_path)
    try:
        return now(folder, names)
    finally:
        os.close(folder)


class BeforeRenames:
    """A save's check of the page's stamp once its files are written and
    before they replace the user's; `written` then holds the stamp of the
    new files (a rename keeps a file's size and time)."""

    def __init__(self, expected):
        self.expected = expected
        self.written = None

    def __call__(self, folder: int, temporaries: dict) -> None:
        if self.expected is None:
            return
        refuse_changed(folder, self.expected)
        self.written = {name: stamp_of(folder, temporaries.get(name, name)) for name in self.expected}
