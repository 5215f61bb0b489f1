"""Worker processes under faults: a worker that dies fails only the work it
ran, a cancel ends its worker, and running out of memory says so. The
functions at the top run in the workers (which import this module)."""
import functools
import json
import os
import signal
import threading
import time

import pytest

from conftest import wait_for_job
from held_work import hold, one_long_call

WATCHDOG = 60  # seconds: far beyond any of these steps on a busy machine, far below the hangs they catch


def wait_for_gate(folder: str, task):
    """A job that holds its worker until the test opens the gate."""
    hold(folder, task.id)
    return {"done": task.id}


def small(task):
    return {"small": True}


def allocate_too_much(task):
    import numpy

    return numpy.ones((1 << 24, 1 << 24))  # 2 PiB


def slow_answer(raw: bytes):
    """Stands in for a request's work: holds its request worker until the gate opens."""
    folder, name = json.loads(raw)["folder"], json.loads(raw)["name"]
    hold(folder, name)
    return 200, json.dumps({"answered": name})


def pid_of(folder, name) -> int:
    path = os.path.join(folder, name)
    deadline = time.monotonic() + WATCHDOG
    while not os.path.exists(path):
        assert time.monotonic() < deadline, f"the work {name} never started"
        time.sleep(0.02)
    with open(path) as given:
        return int(given.read())


def ended(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone before or while it was read
        return True


def wait_until(check, what: str) -> None:
    deadline = time.monotonic() + WATCHDOG
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


@pytest.mark.parametrize("ending,text", [
    (signal.SIGKILL, "The work stopped unexpectedly: its worker process was killed (SIGKILL); the system ends a "
                     "process this way when memory runs out."),
    (signal.SIGSEGV, "The work stopped unexpectedly: its worker process crashed (SIGSEGV)."),
])
def test_a_dead_job_worker_fails_only_its_own_job(client, tmp_path, ending, text):
    from quillmor_server.app import jobs, workers

    folder = str(tmp_path)
    running = [jobs.start("conversion", functools.partial(wait_for_gate, folder)) for _ in range(workers.JOB_WORKERS)]
    queued = jobs.start("conversion", functools.partial(wait_for_gate, folder))
    pids = [pid_of(folder, job.id) for job in running]
    os.kill(pids[0], ending)
    victim = wait_for_job(client, "conversion", running[0].answer())
    assert (victim["status"], victim["error"]) == ("failed", text)
    open(os.path.join(folder, "gate"), "w").close()
    for job in running[1:] + [queued]:
        answer = wait_for_job(client, "conversion", job.answer())
        assert (answer["status"], answer["result"]) == ("succeeded", {"done": job.id})
    # The healthy workers ran on: the queued job went to a new worker or a freed one.
    assert pid_of(folder, queued.id) != pids[0]


def test_a_cancel_inside_a_long_call_frees_the_worker_for_the_next_job(client, tmp_path):
    from quillmor_server.app import jobs, workers

    folder = str(tmp_path)
    busy = [jobs.start("conversion", functools.partial(one_long_call, folder)) for _ in range(workers.JOB_WORKERS)]
    pids = [pid_of(folder, job.id) for job in busy]
    for job in busy:
        answer = client.post(f"/conversion/jobs/{job.id}/cancel").json()
        assert answer["status"] == "cancelled"
    wait_until(lambda: all(ended(pid) for pid in pids), "a cancelled job's worker went on computing")
    after = jobs.start("conversion", small)
    deadline = time.monotonic() + WATCHDOG
    answer = after.answer()
    while answer["status"] in ("pending", "running"):
        assert time.monotonic() < deadline, "the next job never started"
        time.sleep(0.05)
        answer = after.answer()
    assert (answer["status"], answer["result"]) == ("succeeded", {"small": True})
    assert all(not os.path.exists(job.folder) for job in busy)


def test_a_dead_request_worker_fails_only_its_own_request_with_json(client, tmp_path, monkeypatch):
    from quillmor_server.app import vector_tools

    monkeypatch.setattr(vector_tools, "answer_bytes", slow_answer)
    folder = str(tmp_path)
    answers = {}

    def ask(name):
        answers[name] = client.post("/vector/run", content=json.dumps({"folder": folder, "name": name}),
                                    headers={"content-type": "application/json"})

    askers = [threading.Thread(target=ask, args=(name,)) for name in ("first", "second")]
    for asker in askers:
        asker.start()
    os.kill(pid_of(folder, "first"), signal.SIGKILL)
    pid_of(folder, "second")
    askers[0].join(WATCHDOG)
    open(os.path.join(folder, "gate"), "w").close()
    askers[1].join(WATCHDOG)
    first, second = answers["first"], answers["second"]
    assert first.status_code == 500 and first.headers["content-type"] == "application/json"
    assert first.json()["detail"].startswith("The work stopped unexpectedly: its worker process was killed (SIGKILL)")
    assert (second.status_code, second.json()) == (200, {"answered": "second"})


def test_running_out_of_memory_says_so(client):
    from quillmor_server.app import jobs

    job = jobs.start("conversion", allocate_too_much)
    answer = wait_for_job(client, "conversion", job.answer())
    assert (answer["status"], answer["error"]) == ("failed", "The work ran out of memory.")


def test_cancelled_jobs_leave_no_descriptor_open(client, tmp_path):
    from quillmor_server.app import jobs, workers

    folder = str(tmp_path)
    first = jobs.start("conversion", small)  # the pool's process and threads start here
    assert wait_for_job(client, "conversion", first.answer())["status"] == "succeeded"
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(40 // workers.JOB_WORKERS):  # 40 cancels, as many at once as the pool runs
        running = [jobs.start("conversion", functools.partial(one_long_call, folder))
                   for _ in range(workers.JOB_WORKERS)]
        pids = [pid_of(folder, job.id) for job in running]
        for job in running:
            assert client.post(f"/conversion/jobs/{job.id}/cancel").json()["status"] == "cancelled"
        wait_until(lambda: all(ended(pid) for pid in pids) and not any(os.path.exists(job.folder) for job in running),
                   "a cancelled job's worker went on")
    assert len(os.listdir("/proc/self/fd")) <= before


def test_the_pool_imports_nothing_of_the_server_above_it():
    import ast

    from quillmor_server.app import workers

    tree = ast.parse(open(workers.__file__, encoding="utf-8").read())
    relative = [node for node in ast.walk(tree) if isinstance(node, ast.ImportFrom) and node.level > 0]
    assert relative == [], "the pool is the bottom layer: what it calls back is handed to it"
