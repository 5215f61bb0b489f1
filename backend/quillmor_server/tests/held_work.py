"""Job work that the tests hold in a worker process: kept apart from the
test modules so a new worker imports only this small module to run it."""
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
    held at `moment`: "copying" (its last part never comes), "renames" (the
    job's end claimed, nothing renamed yet) or "clean-up" (all saved)."""
    from quillmor_server.app import paths

    for name in SET:
        if moment == "copying" and name == SET[-1]:
            os.mkfifo(task.path(name))
        else:
            with open(task.path(name), "wb") as out:
                out.write(b"new " + name.encode())
    task.publish(*SET)
    result = {"saved": SET}

    def commit():
        task.commit(result)
        if moment == "renames":
            hold(folder, moment)

    paths.save_files([task.path(name) for name in SET], target, SET, commit=commit)
    if moment == "clean-up":
        hold(folder, moment)
    return result
