"""The processing server's HTTP application, served by uvicorn on
127.0.0.1:8765 as "quillmor_server.app.main:app".

The desktop application makes one token per run and hands it to the server
in QUILLMOR_SIDECAR_TOKEN; every request but "/health" and "/token-proof"
must carry it in the header x-quillmor-token. "/token-proof" lets the
application check that this server holds its token before it sends it.
"/shutdown" ends the server.

Each tool family answers "/{family}/status" with whether this installation
can run it; the run routes of a family that cannot answer 503 with the
reason, never a made-up result."""
import functools
import hashlib
import hmac
import os
import signal
import threading

from fastapi import FastAPI, Request
from fastapi.middleware.cors import CORSMiddleware
from fastapi.responses import JSONResponse

from . import conversion, families, jobs, paths, postgis, raster_tools, segmentation, source_writer, vector_tools, workers

TOKEN_HEADER = "x-quillmor-token"
# The desktop window's page is the only page that talks to this server.
PAGE_ORIGIN = "quillmor://localhost"

app = FastAPI(title="Quillmor processing server",
              # An earlier run's interrupted saves are ended before its job folders
              # go: those hold the claims that tell which saves to finish.
              on_startup=[paths.finish_interrupted_saves, jobs.remove_leftovers,
                          functools.partial(workers.start, paths.finish_interrupted_saves)],
              on_shutdown=[workers.stop])


@app.exception_handler(workers.WorkerDied)
async def worker_died(request: Request, died: workers.WorkerDied) -> JSONResponse:
    # Only the request whose worker died gets this answer, as JSON the page shows.
    return JSONResponse({"detail": str(died)}, status_code=500)


def token_accepted(request: Request) -> bool:
    expected = os.environ.get("QUILLMOR_SIDECAR_TOKEN", "")
    given = request.headers.get(TOKEN_HEADER, "")
    # An unset token accepts nobody; the comparison takes the same time
    # whatever prefix matches.
    return bool(expected) and hmac.compare_digest(given.encode(), expected.encode())


UNGUARDED_PATHS = ("/health", "/token-proof")
MAX_CHALLENGE = 256


@app.middleware("http")
async def require_token(request: Request, call_next):
    if request.url.path not in UNGUARDED_PATHS and not token_accepted(request):
        return JSONResponse({"detail": "Missing or wrong x-quillmor-token header."}, status_code=401)
    try:
        return await call_next(request)
    except Exception as error:  # noqa: BLE001
        # Answered here, inside the CORS layer: a bare failure would reach the
        # page without its headers and read as a server it cannot reach.
        said = jobs.cut_addresses(str(error))[:300]
        return JSONResponse({"detail": f"The processing server failed on this request ({type(error).__name__}: "
                                       f"{said})."}, status_code=500)


# Added after the token check, so it runs first: preflight requests (which
# carry no token) are answered here, and refusals keep their CORS headers so
# the page can read them.
app.add_middleware(
    CORSMiddleware,
    allow_origins=[PAGE_ORIGIN],
    allow_methods=["GET", "POST"],
    allow_headers=["content-type", TOKEN_HEADER],
)


@app.get("/health")
async def health() -> dict:
    # Answered on the event loop itself, never queued behind worker threads.
    return {"status": "ok"}


@app.get("/token-proof")
def token_proof(challenge: str = "") -> JSONResponse:
    # The HMAC-SHA256 of the challenge under the token, in lower-case hex:
    # proves the token is held without sending it. No token, no proof.
    expected = os.environ.get("QUILLMOR_SIDECAR_TOKEN", "")
    if not expected or not challenge or len(challenge) > MAX_CHALLENGE:
        return JSONResponse({"detail": "No proof."}, status_code=400)
    proof = hmac.new(expected.encode(), challenge.encode(), hashlib.sha256).hexdigest()
    return JSONResponse({"proof": proof})


@app.get("/algorithms")
def algorithms() -> dict:
    tools = []
    for family in (vector_tools, raster_tools):
        if family.status()["available"]:
            tools += family.algorithms()
    return {"algorithms": tools}


@app.post("/shutdown")
def shutdown() -> dict:
    # Answer first, then stop the way uvicorn stops on SIGTERM (gracefully).
    threading.Timer(0.1, os.kill, args=(os.getpid(), signal.SIGTERM)).start()
    return {"status": "stopping"}


app.include_router(vector_tools.router)
app.include_router(source_writer.router)
app.include_router(conversion.router)
app.include_router(raster_tools.router)
app.include_router(postgis.router)
app.include_router(segmentation.router)
# Last: the status and run routes of the families this server cannot run.
app.include_router(families.router)
