"""Job work that the tests hold in a worker process: kept apart from the
test modules so a new worker imports only this small module to run it."""
import contextlib
import os
import time


def note_pid(folder: str, name: str) -> None:
    with open(os.path.join(folder, name + ".part"), "w") as out:
        out.write(str(os.getpid()))
    os.rename(os.path.join(folder, name + ".part"), os.path.join(folder, name))


def one_long_call(folder: str, task):
    """A job inside one long library call: no progress report for ten minutes."""
    note_pid(folder, task.id)
    time.sleep(600)


SET = ["roads.shp", "roads.shx", "roads.dbf"]


def hold(folder: str, name: str) -> None:
    """Notes this worker's process id as `name`, then waits for the test's gate."""
    note_pid(folder, name)
    while not os.path.exists(os.path.join(folder, "gate")):
        time.sleep(0.02)


def save_in_steps(folder: str, target: str, moment: str, task):
    """Saves a new three-file set over the one in `target` as a job does,
    held at `moment`: "copying" (its last part never comes), a step of its
    renames ("rename 0", right after the job's end was claimed, to
    "removals"), or "clean-up" (all saved)."""
    from quillmor_server.app import paths

    for name in SET:
        if moment == "copying" and name == SET[-1]:
            os.mkfifo(task.path(name))
        else:
            with open(task.path(name), "wb") as out:
                out.write(b"new " + name.encode())
    task.publish(*SET)
    result = {"saved": SET}
    with held_at(folder, moment):
        paths.save_files([task.path(name) for name in SET], target, SET, task, result)
    if moment == "clean-up":
        hold(folder, moment)
    return result


@contextlib.contextmanager
def held_at(folder: str, moment: str):
    """Holds the saves of this process at the step `moment` of their renames."""
    from quillmor_server.app import paths

    paths.save_step = lambda step: hold(folder, moment) if step == moment else None
    try:
        yield
    finally:
        paths.save_step = None


def write_held(folder: str, moment: str, raw: bytes, *args):
    """"/vector/write"'s work, held at the step `moment` of its save's renames."""
    from quillmor_server.app import source_writer

    with held_at(folder, moment):
        return source_writer.answer_bytes(raw, *args)


def save_held(folder: str, moment: str, sources: list, target: str, names: list, task) -> None:
    """A save of `names` for `task`, held at the step `moment` of its renames."""
    from quillmor_server.app import paths

    with held_at(folder, moment):
        paths.save_files(sources, target, names, task, {"saved": names})
