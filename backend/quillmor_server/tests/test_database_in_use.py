"""A GeoPackage that another program has open or left mid-write: read with
every committed row, and saved into a database SQLite opens sound."""
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

import package_writer
from conftest import wait_for_job

WRITER = Path(package_writer.__file__)
# Rows of "roads" that SQLite sees once the writer is gone: its committed ones.
COMMITTED = {"wal": 100, "wal-open": 100, "journal": 10}


@pytest.fixture(params=list(COMMITTED))
def in_use(request, tmp_path):
    """(kind, the package, the writer still running or None)."""
    package = tmp_path / "roads.gpkg"
    package_writer.make_base(str(package))
    writer = subprocess.Popen([sys.executable, str(WRITER), request.param, str(package)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    assert writer.stdout.readline().strip() == "ready"
    if request.param != "wal-open":
        writer.wait()
        writer = None
    yield request.param, package, writer
    if writer is not None:
        writer.kill()
        writer.wait()


def _end(writer) -> None:
    """The writer closes the file normally."""
    if writer is not None:
        writer.stdin.close()
        assert writer.wait(60) == 0


def _sound_rows(package) -> int:
    with sqlite3.connect(package) as database:
        assert database.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        return database.execute("SELECT count(*) FROM roads").fetchone()[0]


def test_a_package_in_use_is_read_with_every_committed_row(client, in_use):
    kind, package, writer = in_use
    answer = client.post("/conversion/vector-layers", json={"input_path": str(package)})
    job = wait_for_job(client, "conversion", answer.json())
    assert job["status"] == "succeeded", job
    counts = {layer["name"]: layer["feature_count"] for layer in job["result"]["layers"]}
    assert counts == {"roads": COMMITTED[kind], "other": 2}
    _end(writer)
    assert _sound_rows(package) == COMMITTED[kind]


def test_a_package_in_use_takes_the_edits_and_stays_sound(client, in_use):
    kind, package, writer = in_use
    edits = {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"name": f"new {n}"}, "geometry": {"type": "Point", "coordinates": [n, n]}}
        for n in range(3)]}
    answer = client.post("/vector/write", json={"path": str(package), "layer": "roads", "geojson": edits})
    assert (answer.status_code, answer.json()) == (200, {"feature_count": 3})
    _end(writer)
    assert _sound_rows(package) == 3
    said = subprocess.run(["ogrinfo", "-ro", "-al", "-q", str(package), "roads"], capture_output=True, text=True)
    assert said.returncode == 0 and said.stderr == ""
    assert [line.split("=")[1].strip() for line in said.stdout.splitlines() if "name (String)" in line] == [
        "new 0", "new 1", "new 2"]
    with sqlite3.connect(package) as database:
        assert database.execute("SELECT count(*) FROM other").fetchone()[0] == 2


def test_a_package_whose_writer_holds_its_lock_is_refused_in_words_that_say_so(client, tmp_path):
    package = tmp_path / "roads.gpkg"
    package_writer.make_base(str(package))
    before = package.read_bytes()
    holder = sqlite3.connect(package)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        answer = client.post("/vector/write", json={"path": str(package), "layer": "roads", "geojson": {
            "type": "FeatureCollection", "features": []}})
    finally:
        holder.rollback()
        holder.close()
    assert answer.status_code == 400
    assert answer.json()["detail"] == ("Another program is writing to roads.gpkg; the edits were not saved. Save "
                                       "again once it has finished writing.")
    assert package.read_bytes() == before
