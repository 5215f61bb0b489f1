"""The server as the desktop program runs it: uvicorn in a process of its
own. "/health" stays prompt during the very first request (whose workers
start then), and the worker processes end with the server, even when the
server alone is killed."""
import contextlib
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

import numpy
import rasterio
from rasterio.transform import from_origin

from conftest import TOKEN

BACKEND = Path(__file__).resolve().parents[1]
WATCHDOG = 60


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _get(url: str, timeout: float = 10):
    with urllib.request.urlopen(urllib.request.Request(url, headers={"x-quillmor-token": TOKEN}),
                                timeout=timeout) as answer:
        return json.loads(answer.read())


def _post(url: str, body: dict, timeout: float = 60):
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                     headers={"x-quillmor-token": TOKEN, "content-type": "application/json"})
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        return json.loads(answer.read())


@contextlib.contextmanager
def served(tmp_path):
    """A server process on a free port; answers its base URL and process."""
    port = _free_port()
    environment = {key: value for key, value in os.environ.items() if not key.startswith("QUILLMOR_")}
    environment.update(QUILLMOR_SIDECAR_TOKEN=TOKEN, QUILLMOR_RUNTIME_DIR=str(tmp_path / "runtime"))
    with open(tmp_path / "server.log", "wb") as log:
        server = subprocess.Popen([sys.executable, "-m", "uvicorn", "quillmor_server.app.main:app", "--host",
                                   "127.0.0.1", "--port", str(port)], cwd=BACKEND, env=environment,
                                  stdout=log, stderr=subprocess.STDOUT)
    base = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + WATCHDOG
        while True:
            assert server.poll() is None, (tmp_path / "server.log").read_text()
            assert time.monotonic() < deadline, "the server never became healthy"
            try:
                _get(base + "/health", timeout=1)
                break
            except OSError:
                time.sleep(0.05)
        yield base, server
    finally:
        for process in [server.pid] + descendants(server.pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(process, signal.SIGKILL)
        server.wait()


def _status(pid: int):
    """(parent, state) of a process; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return int(fields[1]), fields[0]


def descendants(pid: int) -> list:
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (status := _status(int(entry))) is not None:
            parents[int(entry)] = status[0]
    found, frontier = [], [pid]
    while frontier:
        children = [child for child, parent in parents.items() if parent in frontier]
        found += children
        frontier = children
    return found


def test_health_stays_prompt_during_the_first_request(tmp_path):
    layer = {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {}, "geometry": {"type": "Point", "coordinates": [i * 0.01, 0]}}
        for i in range(10)]}
    with served(tmp_path) as (base, _server):
        answers = []
        first = threading.Thread(target=lambda: answers.append(
            _post(base + "/vector/run", {"tool": "buffer", "geojson": layer, "params": {"distance": 100}})))
        first.start()
        delays = []
        while first.is_alive():
            started = time.monotonic()
            assert _get(base + "/health") == {"status": "ok"}
            delays.append(time.monotonic() - started)
            time.sleep(0.02)
        first.join()
        assert answers and answers[0]["feature_count"] == 10
        # Starting the workers (seconds of imports) never holds the event loop.
        assert max(delays) < 1.0, sorted(delays)[-5:]


def test_the_workers_end_when_the_server_alone_is_killed(tmp_path):
    dem = tmp_path / "dem.tif"
    size = 3000
    with rasterio.open(dem, "w", driver="GTiff", width=size, height=size, count=1, dtype="float32",
                       crs="EPSG:32632", transform=from_origin(500000, 5000000, 10, 10)) as out:
        out.write(numpy.random.default_rng(1).random((size, size), dtype="float32"), 1)
    with served(tmp_path) as (base, server):
        # A request, then a long job: both pools have workers, one of them busy.
        _post(base + "/vector/run", {"tool": "buffer", "params": {"distance": 100}, "geojson": {
            "type": "FeatureCollection", "features": [
                {"type": "Feature", "properties": {}, "geometry": {"type": "Point", "coordinates": [0, 0]}}]}})
        job = _post(base + "/raster/run", {"tool": "reproject", "input_path": str(dem),
                                           "params": {"target_srs": "EPSG:4326", "resampling": "cubic"}})
        deadline = time.monotonic() + WATCHDOG
        while _get(f"{base}/conversion/jobs/{job['id']}")["status"] == "pending":
            assert time.monotonic() < deadline, "the job never started"
            time.sleep(0.05)
        left = descendants(server.pid)
        assert len(left) >= 3  # the process the workers are forked from, and workers
        os.kill(server.pid, signal.SIGKILL)
        server.wait()
        try:
            deadline = time.monotonic() + WATCHDOG
            while running := [pid for pid in left if (_status(pid) or (0, "Z"))[1] != "Z"]:
                assert time.monotonic() < deadline, f"processes of the server outlived it: {running}"
                time.sleep(0.1)
        finally:
            for pid in left:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
