"""Saves interrupted by a killed process, ended at the server's next start:
finished only onto files as the save left them, in the place it was
checked for, and never held up by what lies among the records."""
import json
import os
import threading

import pytest


def _paths():
    from quillmor_server.app import paths

    return paths


def _next_start() -> None:
    """The server's start, which must end whatever the records folder holds."""
    from fastapi.testclient import TestClient

    from quillmor_server.app.main import app

    def start():
        with TestClient(app):
            pass

    starting = threading.Thread(target=start, daemon=True)
    starting.start()
    starting.join(120)
    assert not starting.is_alive(), "the start hung on the records folder"


def _identity(path):
    found = os.stat(path, follow_symlinks=False)
    return [found.st_dev, found.st_ino, found.st_size, found.st_mtime_ns]


def _plant(folder, renames, removals, token="0123456789ab", pid=424242):
    """A record as a claimed save writes it, with every identity true."""
    place = os.stat(folder)
    temporaries = [temporary for temporary, _ in renames]
    found = {name: _identity(folder / name) if (folder / name).exists() else None
             for name in temporaries + [name for _, name in renames] + removals}
    record = {"folder": str(folder), "place": [place.st_dev, place.st_ino], "temporaries": temporaries,
              "renames": [list(pair) for pair in renames], "removals": removals, "claim": None, "mark": token,
              "found": found}
    records = _paths()._saves_folder()
    os.makedirs(records, exist_ok=True)
    with open(os.path.join(records, f"{pid}-{token}.json"), "w") as out:
        json.dump(record, out)


def _temporary(name, token="0123456789ab", pid=424242):
    return f".{name}.quillmor-{pid}-{token}.tmp"


def test_a_save_killed_after_its_claim_is_not_finished_over_the_users_newer_files(tmp_path):
    from held_work import SET
    from test_source_writer import killed_after_claim

    data, _ = killed_after_claim(tmp_path, SET + ["roads.prj"])
    # Another program then saves a newer set, its projection file included.
    newer = {name: b"newer " + name.encode() for name in SET + ["roads.prj"]}
    for name, content in newer.items():
        (data / (name + ".other")).write_bytes(content)
        os.rename(data / (name + ".other"), data / name)
    _next_start()
    assert {name: (data / name).read_bytes() for name in os.listdir(data)} == newer


@pytest.mark.parametrize("case", ["hidden folder", "removal outside its set", "no data file", "another folder now"])
def test_a_record_is_acted_on_only_in_its_place_and_for_its_own_files(tmp_path, case):
    place = tmp_path / (".aws" if case == "hidden folder" else "data")
    place.mkdir()
    (place / "credentials").write_bytes(b"secret")
    (place / "roads.shp").write_bytes(b"the user's")
    target = "credentials" if case in ("hidden folder", "no data file") else "roads.shp"
    (place / _temporary(target)).write_bytes(b"planted")
    removals = ["credentials"] if case in ("hidden folder", "removal outside its set") else []
    _plant(place, [(_temporary(target), target)], removals)
    if case == "another folder now":  # the same files, linked into a new folder of the same name
        os.rename(place, tmp_path / "elsewhere")
        place.mkdir()
        for name in ("credentials", "roads.shp", _temporary(target)):
            os.link(tmp_path / "elsewhere" / name, place / name)
    _next_start()
    assert (place / "credentials").read_bytes() == b"secret"
    assert (place / "roads.shp").read_bytes() == b"the user's"
    if case in ("removal outside its set", "no data file"):
        assert not (place / _temporary(target)).exists()  # the planted temporary goes, nothing else


def test_no_entry_among_the_records_stops_or_holds_the_start(tmp_path):
    from test_source_writer import OLD_SET, _save_outside_the_pools, killed_in_last_part

    records = _paths()._saves_folder()
    os.makedirs(records, exist_ok=True)
    os.mkdir(os.path.join(records, "1-0123456789ab.json"))
    os.mkfifo(os.path.join(records, "2-0123456789ab.json"))
    os.symlink("/dev/zero", os.path.join(records, "3-0123456789ab.json"))
    # A save killed while it copies: its record, cut short, still leads to its temporaries.
    folder, saving, pid = killed_in_last_part(tmp_path, _save_outside_the_pools)
    names = OLD_SET
    saving.join()
    [record] = [os.path.join(records, entry) for entry in os.listdir(records) if entry.startswith(f"{pid}-")]
    text = open(record).read()
    with open(record, "w") as out:
        out.write(text[:text.index('"temporaries"') + 20])
    _next_start()
    assert sorted(os.listdir(folder)) == sorted(names)
    assert all((folder / name).read_bytes() == b"old " + name.encode() for name in names)
    assert not [entry for entry in os.listdir(records) if not os.path.isdir(os.path.join(records, entry))]
