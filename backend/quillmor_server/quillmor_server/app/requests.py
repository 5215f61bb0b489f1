"""How every processing route reads its JSON request and words its refusals."""
import asyncio
import json
import multiprocessing
import threading
from concurrent.futures import ProcessPoolExecutor

from fastapi import Depends, HTTPException, Request
from fastapi.responses import JSONResponse
from starlette.concurrency import run_in_threadpool


class RequestError(ValueError):
    """A request refused before any work starts; its text is shown to the user."""


async def off_loop(work, *args):
    """Runs blocking work (parsing, geometry, GDAL, database round trips) on a
    worker thread: the event loop stays free to answer "/health" and the job
    polls while it runs."""
    return await run_in_threadpool(work, *args)


_PROCESSES = None
_PROCESSES_LOCK = threading.Lock()


async def in_process(work, *args):
    """Runs pure-Python heavy work (geometry by the thousand, large JSON) in a
    worker process: on a thread it would share the interpreter lock with the
    event loop and hold "/health" up for as long as a JSON encode or decode
    runs. `work` and its arguments must be picklable (a module-level function
    and bytes)."""
    global _PROCESSES
    with _PROCESSES_LOCK:
        if _PROCESSES is None:
            # forkserver: the workers start from a clean process, not a fork
            # of this threaded one.
            _PROCESSES = ProcessPoolExecutor(max_workers=2, mp_context=multiprocessing.get_context("forkserver"))
    return await asyncio.wrap_future(_PROCESSES.submit(work, *args))


def stop_processes() -> None:
    global _PROCESSES
    with _PROCESSES_LOCK:
        pool, _PROCESSES = _PROCESSES, None
    if pool is not None:
        pool.shutdown(wait=False, cancel_futures=True)


def parse_object(raw: bytes) -> dict:
    """A request body as a JSON object, or RequestError with the sentence the page shows."""
    try:
        body = json.loads(raw)
    except ValueError as error:
        raise RequestError("The request is not JSON.") from error
    if not isinstance(body, dict):
        raise RequestError("The request must be a JSON object.")
    return body


async def json_object(request: Request) -> dict:
    return await off_loop(parse_object, await request.body())


def refused(error: Exception | str, status: int = 400) -> JSONResponse:
    return JSONResponse({"detail": str(error)}, status_code=status)


def unavailable(detail: str) -> JSONResponse:
    """The answer of a route whose libraries are missing from this installation."""
    return JSONResponse({"detail": detail}, status_code=503)


def requires(status) -> list:
    """The guard of a route that needs what `status()` checks: when it says
    the route is not available here, the answer is 503 with its message, and
    the route never runs. Used as `dependencies=requires(status)`."""

    def guard() -> None:
        answer = status()
        if not answer["available"]:
            raise HTTPException(status_code=503, detail=answer["message"])

    return [Depends(guard)]
