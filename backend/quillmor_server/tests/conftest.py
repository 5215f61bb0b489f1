import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
TOKEN = "test-token-0123456789abcdef"
os.environ["QUILLMOR_SIDECAR_TOKEN"] = TOKEN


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
