"""What SQLite would do to other files through the files beside a database,
refused before SQLite opens them.

A journal left by a write to several databases at once ends in the name
of that write's super-journal; SQLite, playing the journal back, opens the
file of that name (waiting for ever on a FIFO) and deletes it, wherever it
is, a relative name taken from the working folder. Such a journal is never
played back: the job's private copy of it is refused before a read, the
user's before a save writes the database in place. A save also writes the
log and its index (-shm) beside the database: one that is a hard link to
another file would change that file, and one that is no regular file would
have SQLite follow a link or wait on a FIFO."""
import errno
import os
import stat

from .jobs import JobError

SIDE_FILES = ("-wal", "-shm", "-journal")
# A super-journal record ends a journal: the name's length and checksum,
# then the journal's magic, which nothing else SQLite writes ends in.
JOURNAL_MAGIC = bytes.fromhex("d9d505f920a163d7")
RECORD_END = 16
SEVERAL_DATABASES = ("{name}-journal is left by an unfinished write to several databases at once, which the server "
                     "does not finish. Open {name} with the program that wrote it, then try again.")


def refuse_super_journal(journal: int, name: str) -> None:
    """Refuses the journal open at `journal` (of the database `name`) when
    it names a super-journal. Any journal ending in the record's shape is
    refused, whether or not SQLite would take its name as valid."""
    size = os.fstat(journal).st_size
    if size >= RECORD_END and os.pread(journal, RECORD_END, size - RECORD_END)[8:] == JOURNAL_MAGIC:
        raise JobError(SEVERAL_DATABASES.format(name=name))


def refuse_before_save(path: str) -> None:
    """Refuses to save into the database `path` in place when SQLite would
    follow, wait on, write or delete another file through it or the files
    beside it. Each is opened without following a link or waiting."""
    name = os.path.basename(path)
    for side in ("",) + SIDE_FILES:
        try:
            fd = os.open(path + side, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY)
        except FileNotFoundError:
            continue
        except OSError as error:
            if error.errno in (errno.ELOOP, errno.ENXIO):  # a link, a socket
                raise JobError(f"{name + side} is not a regular file; the edits were not saved.") from None
            raise JobError(f"{name + side} cannot be read: {error.strerror}; the edits were not saved.") from None
        try:
            found = os.fstat(fd)
            if not stat.S_ISREG(found.st_mode):
                raise JobError(f"{name + side} is not a regular file; the edits were not saved.")
            if side and found.st_nlink > 1:
                raise JobError(f"{name + side} is a hard link to another file, which the save would change; "
                               "the edits were not saved.")
            if side == "-journal":
                refuse_super_journal(fd, name)
        finally:
            os.close(fd)
