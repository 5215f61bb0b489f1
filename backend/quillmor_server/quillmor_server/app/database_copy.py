"""A database input (a GeoPackage, a SpatiaLite file) copied as SQLite
sees it. Committed rows may still be only in the file's write-ahead log,
and a writer that was killed leaves a journal whose pages must be played
back: the main file alone is not the database. Its log or journal is
copied beside the copy, from a moment when neither file changed while they
were copied, and SQLite then settles the copy into one file on its own
(the user's files are never opened by SQLite here), unless the journal
names a file of another database, which SQLite would open and delete."""
import os
import sqlite3
import stat

from . import database_sides
from .jobs import JobError

KINDS = (".gpkg", ".sqlite")
SIDE_FILES = ("-wal", "-journal")
# How often a copy is taken again when a writer changed the files meanwhile.
ATTEMPTS = 5


def _identity(folder: int, name: str):
    try:
        found = os.stat(name, dir_fd=folder, follow_symlinks=False)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(found.st_mode):
        raise JobError(f"{name} is not a regular file.")
    return (found.st_dev, found.st_ino, found.st_size, found.st_mtime_ns, found.st_ctime_ns)


def copy_database(folder: int, name: str, target: str, copy_entry) -> bool:
    """Copies the database `name` of the open folder to `target` with
    `copy_entry(name, target, link)` (the paths module's copy of one
    file); False when it is no regular file. A database without a log or
    journal beside it is copied as any file is."""
    for _ in range(ATTEMPTS):
        names = [name] + [name + side for side in SIDE_FILES]
        before = [_identity(folder, each) for each in names]
        sides = [side for side, found in zip(SIDE_FILES, before[1:]) if found is not None and found[2] > 0]
        if not sides:
            return copy_entry(name, target, True)
        copied = [copy_entry(name + side, target + side, False) for side in sides]
        if not copy_entry(name, target, False):
            return False
        if all(copied) and [_identity(folder, each) for each in names] == before:
            if "-journal" in sides:
                _refuse_super_journal(target + "-journal", name)
            _settle(target)
            return True
        for made in [target] + [target + side for side in SIDE_FILES]:
            if os.path.exists(made):
                os.unlink(made)
    raise JobError(f"Another program kept writing to {name} while it was read; try again once it has finished.")


def _refuse_super_journal(journal: str, name: str) -> None:
    fd = os.open(journal, os.O_RDONLY | os.O_NOFOLLOW)
    try:
        database_sides.refuse_super_journal(fd, name)
    finally:
        os.close(fd)


def _settle(copy: str) -> None:
    """Lets SQLite play the copied log or journal into the copy, which is
    then one file, as readers that open it read-only need."""
    try:
        connection = sqlite3.connect(copy, isolation_level=None)
        try:
            connection.execute("SELECT count(*) FROM sqlite_master").fetchall()
            connection.execute("PRAGMA journal_mode=DELETE").fetchall()
        finally:
            connection.close()
    except sqlite3.Error as error:
        raise JobError(f"The database cannot be read: {error}") from error
    for side in SIDE_FILES + ("-shm",):
        if os.path.exists(copy + side):
            os.unlink(copy + side)
