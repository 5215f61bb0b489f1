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
