"""Crafted files beside a GeoPackage, on every route that opens one: the
reads and the in-place save change, create and remove nothing but the
saved database's own files, open nothing that a file names, and never wait
on a FIFO."""
import os
import shutil
import stat
import struct
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import package_writer
from conftest import wait_for_job

WRITER = Path(package_writer.__file__)
# The last bytes of a journal whose write spans several databases: the
# name of the journal of them all ("super-journal"), its length, its
# checksum and the journal magic.
JOURNAL_MAGIC = bytes.fromhex("d9d505f920a163d7")
WAL_HEADER, FRAME_HEADER = 32, 24
PAGE_SIZE = 4096
# A log whose last commit says the database holds 1.5 GiB of pages.
CLAIMED_PAGES = (3 << 29) // PAGE_SIZE
# Generous: a read of these files takes well under a second.
ROUTE_SECONDS = 90
SEVERAL_DATABASES = ("roads.gpkg-journal is left by an unfinished write to several databases at once, which the "
                     "server does not finish. Open roads.gpkg with the program that wrote it, then try again.")
OTHER_NAMES = "roads.gpkg-shm is a hard link to another file, which the save would change; the edits were not saved."


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """A GeoPackage left with a hot journal (10 rows committed), and one
    left with a log (100 rows committed), each as its writer left it."""
    made = {}
    for kind in ("journal", "wal"):
        folder = tmp_path_factory.mktemp(kind)
        package_writer.make_base(str(folder / "roads.gpkg"))
        subprocess.run([sys.executable, str(WRITER), kind, str(folder / "roads.gpkg")], stdout=subprocess.PIPE,
                       check=False)
        made[kind] = folder
    return made


def _super_journal(journal: Path, name: bytes) -> None:
    page = 0x40000000 // PAGE_SIZE + 1  # the page SQLite writes before the name
    with open(journal, "ab") as out:
        out.write(struct.pack(">I", page) + name + struct.pack(">II", len(name), sum(name)) + JOURNAL_MAGIC)


def _checksum(data: bytes, s0: int, s1: int) -> tuple:
    words = struct.unpack(f"<{len(data) // 4}I", data)
    for first, second in zip(words[::2], words[1::2]):
        s0 = (s0 + first + s1) & 0xFFFFFFFF
        s1 = (s1 + second + s0) & 0xFFFFFFFF
    return s0, s1


def _claim_pages(wal: Path, pages: int) -> None:
    """Makes the log's last commit say the database holds `pages` pages,
    every checksum made anew, as a log written that way reads."""
    data = bytearray(wal.read_bytes())
    assert struct.unpack(">I", data[:4])[0] == 0x377F0682  # checksums in little-endian words
    sums = struct.unpack(">II", data[24:32])
    frame = FRAME_HEADER + PAGE_SIZE
    frames = (len(data) - WAL_HEADER) // frame
    last = max(n for n in range(frames) if struct.unpack(">I", data[WAL_HEADER + n * frame + 4:][:4])[0])
    for number in range(last + 1):
        start = WAL_HEADER + number * frame
        if number == last:
            data[start + 4:start + 8] = struct.pack(">I", pages)
        if struct.unpack(">I", data[start:start + 4])[0] == 1:  # the first page's own count of pages
            data[start + FRAME_HEADER + 28:start + FRAME_HEADER + 32] = struct.pack(">I", pages)
        sums = _checksum(bytes(data[start:start + 8]) + bytes(data[start + FRAME_HEADER:start + frame]), *sums)
        data[start + 16:start + 24] = struct.pack(">II", *sums)
    wal.write_bytes(bytes(data[:WAL_HEADER + (last + 1) * frame]))


def _place(made, kind: str, tmp_path: Path) -> Path:
    data = tmp_path / "data"
    shutil.copytree(made[kind], data)
    return data / "roads.gpkg"


def _journal_naming(target: str):
    def build(made, tmp_path):
        package = _place(made, "journal", tmp_path)
        elsewhere = tmp_path / "elsewhere"
        elsewhere.mkdir()
        (elsewhere / "thesis.txt").write_text("my thesis\n")
        os.mkfifo(elsewhere / "fifo")
        named = {"file": elsewhere / "thesis.txt", "fifo": elsewhere / "fifo", "missing": elsewhere / "none",
                 "relative": Path(os.path.relpath(elsewhere / "thesis.txt"))}[target]
        _super_journal(Path(str(package) + "-journal"), bytes(named))
        return package
    return build


def _log(shm: str):
    def build(made, tmp_path):
        package = _place(made, "wal", tmp_path)
        shm_path = Path(str(package) + "-shm")
        if shm != "present":
            shm_path.unlink()
        if shm == "linked":
            other = tmp_path / "elsewhere"
            other.mkdir()
            (other / "notes.txt").write_text("notes\n" * 400)
            os.link(other / "notes.txt", shm_path)
        return package
    return build


def _empty_main_with_log(made, tmp_path):
    package = _place(made, "wal", tmp_path)
    package.write_bytes(b"")
    return package


def _huge_log(made, tmp_path):
    package = _log("absent")(made, tmp_path)
    _claim_pages(Path(str(package) + "-wal"), CLAIMED_PAGES)
    return package


def _linked_file(made, tmp_path):
    package = _place(made, "wal", tmp_path)
    (tmp_path / "picked").mkdir()
    (tmp_path / "picked" / "roads.gpkg").symlink_to(package)
    return tmp_path / "picked" / "roads.gpkg"


def _linked_folder(made, tmp_path):
    package = _place(made, "wal", tmp_path)
    (tmp_path / "through").symlink_to(package.parent)
    return tmp_path / "through" / "roads.gpkg"


READ = {"roads": 100, "other": 2}
REFUSED = ("refused", SEVERAL_DATABASES)
# case -> (what builds the files, the reads' answer, the save's answer)
CASES = {
    "journal naming a file": (_journal_naming("file"), REFUSED, REFUSED),
    "journal naming a file by a relative name": (_journal_naming("relative"), REFUSED, REFUSED),
    "journal naming a FIFO": (_journal_naming("fifo"), REFUSED, REFUSED),
    "journal naming no file": (_journal_naming("missing"), REFUSED, REFUSED),
    "empty database with a log": (_empty_main_with_log, ("refused", None), ("refused", None)),
    "log without its index": (_log("absent"), READ, 3),
    "log with its index": (_log("present"), READ, 3),
    "log whose index is another file's link": (_log("linked"), READ, ("refused", OTHER_NAMES)),
    "log claiming 1.5 GiB": (_huge_log, ("refused", None), ("refused", None)),
    "package reached through a link": (_linked_file, READ, 3),
    "folder reached through a link": (_linked_folder, READ, 3),
}
ROUTES = ("vector-layers", "vector-to-vector", "vector-to-flatgeobuf", "write")


def _files(root: Path) -> dict:
    """Every name under `root`, with its kind and content (a FIFO is not opened)."""
    found = {}
    for folder, folders, names in os.walk(root):
        folders[:] = [name for name in folders if not (folder == str(root) and name == "out")]  # results
        for name in folders + names:
            path = os.path.join(folder, name)
            kind = os.lstat(path).st_mode
            found[os.path.relpath(path, root)] = (
                os.readlink(path) if stat.S_ISLNK(kind) else
                Path(path).read_bytes() if stat.S_ISREG(kind) else stat.S_IFMT(kind))
    return found


def _release(root: Path) -> None:
    """Lets any reader held on a FIFO under `root` go on (and fail)."""
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if stat.S_ISFIFO(os.lstat(path).st_mode):
                try:
                    os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    pass  # nobody is reading it


def _answer(client, route: str, package: Path, tmp_path: Path):
    """What the route answers for the package: the layers' counts, a
    feature count, or ("refused", the reason)."""
    if route == "write":
        answer = client.post("/vector/write", json={"path": str(package), "layer": "roads", "geojson": {
            "type": "FeatureCollection", "features": [
                {"type": "Feature", "properties": {"name": f"new {n}"},
                 "geometry": {"type": "Point", "coordinates": [n, n]}} for n in range(3)]}})
        return answer.json()["feature_count"] if answer.status_code == 200 else ("refused", answer.json()["detail"])
    body = {"input_path": str(package), "input_layer": "roads"}
    if route != "vector-layers":
        (tmp_path / "out").mkdir()
        body["output_path"] = str(tmp_path / "out" / ("roads.fgb" if route.endswith("flatgeobuf") else "roads.gpkg"))
    job = wait_for_job(client, "conversion", client.post(f"/conversion/{route}", json=body).json())
    if job["status"] in ("pending", "running"):
        return "held"
    if job["status"] != "succeeded":
        return "refused", job["error"]
    if route == "vector-layers":
        return {layer["name"]: layer["feature_count"] for layer in job["result"]["layers"]}
    return {"roads": job["result"]["feature_count"]}  # the one layer converted


def _bounded(work, seconds: float):
    """`work()`'s value, or "held" when it has not ended within `seconds`."""
    ended = []
    runner = threading.Thread(target=lambda: ended.append(work()), daemon=True)
    runner.start()
    runner.join(seconds)
    return ended[0] if ended else "held"


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("case", list(CASES))
def test_crafted_side_files_change_nothing_but_the_saved_database(client, made, tmp_path, case, route):
    build, read, saved = CASES[case]
    package = build(made, tmp_path)
    before = _files(tmp_path)
    try:
        answer = _bounded(lambda: _answer(client, route, package, tmp_path), ROUTE_SECONDS)
    finally:
        _release(tmp_path)
    after = _files(tmp_path)
    if route == "write":
        # The save writes the database, its log and its index; nothing else.
        own = {name for name in before | after if Path(name).name.startswith("roads.gpkg") and
               not isinstance(before.get(name, after.get(name)), str)}
        before, after = ({name: found for name, found in files.items() if name not in own}
                         for files in (before, after))
    assert after == before
    expected = saved if route == "write" else read
    if isinstance(expected, dict) and route != "vector-layers":
        expected = {"roads": expected["roads"]}
    if isinstance(expected, tuple) and expected[1] is None:
        assert answer[0] == "refused", answer
    else:
        assert answer == expected


@pytest.mark.parametrize("case", ["journal naming a file", "journal naming a file by a relative name",
                                  "log whose index is another file's link"])
def test_the_in_place_save_checks_the_files_beside_the_database_itself(made, tmp_path, case):
    """The save's own check, which holds when the files change after the read before it."""
    from quillmor_server.app import database_save, jobs

    build, _, (_, refused) = CASES[case]
    package = build(made, tmp_path)
    before = _files(tmp_path)
    with pytest.raises(jobs.JobError) as said:
        database_save.save_in_place(str(package), "GPKG", lambda dataset: dataset.GetLayerByName("roads"), [],
                                    jobs.Task("save", str(tmp_path / "work")))
    assert str(said.value) == refused
    assert _files(tmp_path) == before
