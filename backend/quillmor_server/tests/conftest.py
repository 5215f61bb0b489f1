import os
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
TOKEN = "test-token-0123456789abcdef"
os.environ["QUILLMOR_SIDECAR_TOKEN"] = TOKEN
# Jobs keep their files in the runtime folder the application hands over.
os.environ["QUILLMOR_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="quillmor-server-tests-")
FIXTURES = Path(__file__).resolve().parents[3] / "tests" / "fixtures" / "local-data"


@pytest.fixture
def client():
    from fastapi.testclient import TestClient

    from quillmor_server.app.main import app

    with TestClient(app) as c:
        c.headers["x-quillmor-token"] = TOKEN
        yield c


@pytest.fixture
def anonymous():
    from fastapi.testclient import TestClient

    from quillmor_server.app.main import app

    with TestClient(app) as c:
        yield c


def wait_for_job(client, family: str, job: dict) -> dict:
    """Polls a job until it ends (or a generous deadline passes)."""
    deadline = time.monotonic() + 60
    while job["status"] in ("pending", "running") and time.monotonic() < deadline:
        time.sleep(0.05)
        job = client.get(f"/{family}/jobs/{job['id']}").json()
    return job


def health_delays_while(client, work, copies: int, interval: float) -> list:
    """Runs `work()` on `copies` threads at once and probes "/health" every
    `interval` seconds until they all end; answers the probes' times, sorted."""
    runners = [threading.Thread(target=work) for _ in range(copies)]
    for runner in runners:
        runner.start()
    delays = []
    while any(runner.is_alive() for runner in runners):
        started = time.monotonic()
        assert client.get("/health", timeout=10).json() == {"status": "ok"}
        delays.append(time.monotonic() - started)
        time.sleep(interval)
    for runner in runners:
        runner.join()
    return sorted(delays)


def pytest_configure(config):
    config.addinivalue_line("markers", "pg: needs the PostgreSQL test cluster that tools/test-services.sh starts")
