"""Worker processes for the work that holds the interpreter: geometry by
the thousand, JSON of whole layers, GDAL, rasterio and scikit-image calls.

On a thread of the server's own process such work shares the interpreter
lock with the event loop, and a single long call inside a library (a
reprojection, the closing of a written file) holds "/health" up for its
whole length. In a worker process it holds only that process.

Two pools, each started at its first use: one for the answers a request
waits for ("/vector/run", "/vector/write"), and one for jobs, so a request
never queues behind long jobs. Workers are forked from a server process
that has already imported the tool modules, so a new worker is ready in
milliseconds, and a worker never is a fork of this threaded process."""
import asyncio
import multiprocessing
import os
import threading
from concurrent.futures import ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool

# Imported once by the process the workers are forked from.
PRELOAD = ["quillmor_server.app.vector_tools", "quillmor_server.app.raster_tools", "quillmor_server.app.conversion",
           "quillmor_server.app.segmentation", "quillmor_server.app.source_writer"]
REQUEST_WORKERS = 2
# Workers yield the processors to the server's own process when they are
# all busy: the event loop that answers "/health" and the job polls goes first.
WORKER_NICENESS = 10
# Jobs at once: four on a machine with four or more processors, never fewer than two.
JOB_WORKERS = max(2, min(4, os.cpu_count() or 2))


class Pool:
    """A process pool started at its first use and started anew after a
    worker died (a pool whose worker died refuses all further work)."""

    def __init__(self, size: int):
        self.size = size
        self._executor = None
        self._lock = threading.Lock()

    def submit(self, work, *args):
        with self._lock:
            if self._executor is None:
                context = multiprocessing.get_context("forkserver")
                context.set_forkserver_preload(PRELOAD)
                self._executor = ProcessPoolExecutor(max_workers=self.size, mp_context=context,
                                                     initializer=_lower_priority)
            try:
                return self._executor.submit(work, *args)
            except BrokenProcessPool:
                self._executor.shutdown(wait=False, cancel_futures=True)
                self._executor = None
        return self.submit(work, *args)

    def shutdown(self) -> None:
        """Drops the queued work and ends the workers, the busy ones too: a
        server that stops does not wait for a long job to end."""
        with self._lock:
            executor, self._executor = self._executor, None
        if executor is None:
            return
        processes = list((getattr(executor, "_processes", None) or {}).values())
        executor.shutdown(wait=False, cancel_futures=True)
        for process in processes:
            if process.is_alive():
                process.terminate()


def _lower_priority() -> None:
    try:
        os.nice(WORKER_NICENESS)
    except OSError:
        pass


REQUESTS = Pool(REQUEST_WORKERS)
JOBS = Pool(JOB_WORKERS)


async def in_process(work, *args):
    """Runs `work(*args)` in a request worker and answers its result. `work`
    and its arguments must be picklable: a module-level function, and the
    request's raw bytes rather than their parsed JSON (decoding a large
    body here would hold the event loop as long as the work itself)."""
    return await asyncio.wrap_future(REQUESTS.submit(work, *args))


def stop() -> None:
    REQUESTS.shutdown()
    JOBS.shutdown()
