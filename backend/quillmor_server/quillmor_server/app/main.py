"""The processing server's HTTP application, served by uvicorn on
127.0.0.1:8765 as "quillmor_server.app.main:app".

The desktop application makes one token per run and hands it to the server
in QUILLMOR_SIDECAR_TOKEN; every request but "/health" must carry it in the
header x-quillmor-token. "/shutdown" ends the server."""
import hmac
import os
import signal
import threading

from fastapi import FastAPI, HTTPException, Request

TOKEN_HEADER = "x-quillmor-token"

app = FastAPI(title="Quillmor processing server")


def require_token(request: Request) -> None:
    expected = os.environ.get("QUILLMOR_SIDECAR_TOKEN", "")
    given = request.headers.get(TOKEN_HEADER, "")
    # An unset token accepts nobody; the comparison takes the same time
    # whatever prefix matches.
    if not expected or not hmac.compare_digest(given.encode(), expected.encode()):
        raise HTTPException(status_code=401, detail="Missing or wrong x-quillmor-token header.")


@app.get("/health")
def health() -> dict:
    return {"status": "ok"}


@app.get("/algorithms")
def algorithms(request: Request) -> dict:
    require_token(request)
    return {"algorithms": []}


@app.post("/shutdown")
def shutdown(request: Request) -> dict:
    require_token(request)
    # Answer first, then stop the way uvicorn stops on SIGTERM (gracefully).
    threading.Timer(0.1, os.kill, args=(os.getpid(), signal.SIGTERM)).start()
    return {"status": "stopping"}
