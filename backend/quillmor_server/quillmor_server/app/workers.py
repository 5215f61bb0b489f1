"""Worker processes for the work that holds the interpreter: geometry by
the thousand, JSON of whole layers, GDAL, rasterio and scikit-image calls.

On a thread of the server's own process such work shares the interpreter
lock with the event loop, and a single long call inside a library (a
reprojection, the closing of a written file) holds "/health" up for its
whole length. In a worker process it holds only that process.

Two pools: one for the answers a request waits for ("/vector/run",
"/vector/write"), and one for jobs, so a request never queues behind long
jobs. Each worker runs one piece of work at a time over a pipe of its own,
so a worker that dies (killed, crashed) fails only the work it was running,
and a piece of work can be stopped by ending its worker; a new worker takes
the next piece. Workers are forked from a server process that has already
imported the tool modules, so a new worker is ready in milliseconds, and a
worker never is a fork of this threaded process. That process and the
workers end when the server ends, however it ends (see the lifeline
module). Nothing of this is started on the event loop: workers start on
the pools' own threads, and the server warms them up on a thread at start."""
import asyncio
import multiprocessing
import multiprocessing.forkserver
import os
import signal
import threading
from concurrent.futures import Future, ThreadPoolExecutor

# Imported once by the process the workers are forked from; the lifeline first.
PRELOAD = ["quillmor_server.app.lifeline", "quillmor_server.app.vector_tools", "quillmor_server.app.raster_tools",
           "quillmor_server.app.conversion", "quillmor_server.app.segmentation", "quillmor_server.app.source_writer"]
REQUEST_WORKERS = 2
# Workers yield the processors to the server's own process when they are
# all busy: the event loop that answers "/health" and the job polls goes first.
WORKER_NICENESS = 10
# Jobs at once: four on a machine with four or more processors, never fewer than two.
JOB_WORKERS = max(2, min(4, os.cpu_count() or 2))
# A worker asked to stop gets SIGTERM (which a save holds off while it
# renames its files into place), then SIGKILL this much later.
STOP_GRACE_SECONDS = 5.0


class WorkerDied(Exception):
    """The worker running the work ended before it answered; the text says how."""

    def __init__(self, exitcode):
        super().__init__(death_text(exitcode))
        self.exitcode = exitcode


class WorkStopped(Exception):
    """The work was stopped on purpose (its worker was ended)."""


def death_text(exitcode) -> str:
    """How a worker's end reads to the user, true to its cause."""
    start = "The work stopped unexpectedly: its worker process"
    if exitcode is None:
        return f"{start} ended."
    if exitcode >= 0:
        return f"{start} exited with code {exitcode}."
    try:
        name = signal.Signals(-exitcode).name
    except ValueError:
        name = f"signal {-exitcode}"
    if -exitcode == signal.SIGKILL:
        return f"{start} was killed ({name}); the system ends a process this way when memory runs out."
    if -exitcode in (signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGABRT):
        return f"{start} crashed ({name})."
    return f"{start} was ended by {name}."


def _serve(connection) -> None:
    """A worker's life, in the worker process: runs each piece of work it is
    sent and sends back ("ok", result) or ("error", exception)."""
    import sys

    # The lifeline is taken from the process this one is forked from; were it
    # imported here, its import would hold this worker to the server, which
    # is not its parent, and end it at once.
    lifeline = sys.modules.get(f"{__package__}.lifeline")
    if lifeline is not None:
        lifeline.hold_to_parent(lifeline.FORKSERVER_PID, signal.SIGTERM)
    try:
        os.nice(WORKER_NICENESS)
    except OSError:
        pass
    while True:
        try:
            work, args = connection.recv()
        except EOFError:
            return
        try:
            outcome = ("ok", work(*args))
        except Exception as error:
            outcome = ("error", error)
        try:
            connection.send(outcome)
        except Exception as error:  # a result or an error that cannot be pickled
            connection.send(("error", RuntimeError(f"{type(error).__name__}: {error}")))


class _Worker:
    def __init__(self, context):
        self.connection, theirs = context.Pipe()
        self.process = context.Process(target=_serve, args=(theirs,), daemon=True, name="quillmor-worker")
        self.process.start()
        theirs.close()
        self.pid = self.process.pid
        self.exitcode = None
        self.stopping = False
        self._kill_timer = None
        # Set once its end was read; only the thread that runs or closes the
        # worker reads it (two readers of a process's end would race).
        self.ended = threading.Event()

    def run(self, work, args):
        """The work's result from this worker; WorkerDied when the worker ends first."""
        try:
            self.connection.send((work, args))  # an argument that cannot be pickled raises here, nothing sent
            kind, value = self.connection.recv()
        except (EOFError, OSError):
            self._join()
            raise WorkerDied(self.exitcode) from None
        if kind == "error":
            raise value
        return value

    def stop(self) -> None:
        self.stopping = True
        self._signal(signal.SIGTERM)
        self._kill_timer = threading.Timer(STOP_GRACE_SECONDS, self._signal, args=(signal.SIGKILL,))
        self._kill_timer.daemon = True
        self._kill_timer.start()

    def close(self) -> None:
        """Ends the worker and lets go of all it holds: its own pipe, and
        the two pipes by which its end is read from the process the workers
        are forked from (those stay open until the process object is closed,
        however the worker ended)."""
        self.connection.close()
        if not self.ended.is_set():
            self._signal(signal.SIGKILL)
            self._join()
        if self._kill_timer is not None:
            self._kill_timer.cancel()
        if self.exitcode is not None:  # a process still running cannot be closed
            self.process.close()

    def _join(self) -> None:
        self.process.join(STOP_GRACE_SECONDS)
        self.exitcode = self.process.exitcode
        self.ended.set()

    def _signal(self, number) -> None:
        if not self.ended.is_set():
            try:
                os.kill(self.pid, number)
            except ProcessLookupError:
                pass


def _context():
    """The forkserver context, with the tool modules preloaded and the
    server's process id left for the lifeline."""
    os.environ["QUILLMOR_SERVER_PID"] = str(os.getpid())
    # The forkserver imports the preloaded modules by name; this Python hands
    # it the environment but not the server's module search path, so the
    # folder that holds the package goes on its PYTHONPATH.
    package_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    search = os.environ.get("PYTHONPATH", "")
    if package_root not in search.split(os.pathsep):
        os.environ["PYTHONPATH"] = package_root + (os.pathsep + search if search else "")
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(PRELOAD)
    return context


class Pool:
    """At most `size` pieces of work at once, each in a worker process of
    its own while it runs; idle workers are kept for the next piece. The
    pool's threads start the workers and wait for them, never the caller."""

    def __init__(self, size: int, name: str):
        self.size = size
        # Called with the process id of each worker that dies before it
        # answers, to remove what its work left half done.
        self.after_death = None
        self._threads = ThreadPoolExecutor(max_workers=size, thread_name_prefix=name)
        self._lock = threading.Lock()
        self._idle = []
        self._queued = set()
        self._busy = {}  # future -> its worker; None while the worker starts
        self._unwanted = set()  # futures stopped while their worker started

    def submit(self, work, *args) -> Future:
        """Queues `work(*args)`; the future answers its result, or raises its
        exception, WorkerDied or WorkStopped."""
        future = Future()
        with self._lock:
            self._queued.add(future)
        self._threads.submit(self._run, future, work, args)
        return future

    def warm(self) -> None:
        """Starts one idle worker (and the process workers are forked from)."""
        with self._lock:
            if self._idle or self._busy:
                return
        worker = _Worker(_context())
        with self._lock:
            self._idle.append(worker)

    def _run(self, future: Future, work, args) -> None:
        with self._lock:
            self._queued.discard(future)
            if not future.set_running_or_notify_cancel():
                return
            worker = self._idle.pop() if self._idle else None
            self._busy[future] = worker
        if worker is not None and not worker.process.is_alive():  # ended while idle
            worker.close()
            worker = None
        try:
            worker = worker or _Worker(_context())
        except Exception as error:  # the worker could not be started
            self._end(future, None, error)
            return
        with self._lock:
            stopped = future in self._unwanted
            self._unwanted.discard(future)
            self._busy[future] = worker
        if stopped:
            self._end(future, worker, WorkStopped())
            return
        try:
            result = worker.run(work, args)
        except WorkerDied as died:
            worker.close()
            if self.after_death is not None:
                self.after_death(worker.pid)
            self._end(future, None, WorkStopped() if worker.stopping else died)
        except BaseException as error:
            self._end(future, worker, error)
        else:
            self._end(future, worker, result=result)

    def _end(self, future, worker, error=None, result=None) -> None:
        """Answers the future; a worker that was not asked to stop waits for the next piece."""
        with self._lock:
            self._busy.pop(future, None)
            kept = worker is not None and not worker.stopping
            if kept:
                self._idle.append(worker)
        if worker is not None and not kept:
            worker.close()
        if error is None:
            future.set_result(result)
        else:
            future.set_exception(error)

    def stop_work(self, future: Future) -> None:
        """Stops the work of `future`: a queued piece never runs, a running
        one's worker is ended (a new worker takes the next piece)."""
        with self._lock:
            if future.cancel():
                return
            if future not in self._busy:
                return
            worker = self._busy[future]
            if worker is None:
                self._unwanted.add(future)
        if worker is not None:
            worker.stop()

    def shutdown(self) -> None:
        """Drops the queued work and ends the workers, the busy ones too: a
        server that stops does not wait for a long job to end. The pool
        stays usable."""
        with self._lock:
            queued, self._queued = self._queued, set()
            idle, self._idle = self._idle, []
            busy = list(self._busy)
        for future in queued:
            future.cancel()
        for future in busy:
            self.stop_work(future)
        for worker in idle:
            worker.close()


REQUESTS = Pool(REQUEST_WORKERS, "quillmor-requests")
JOBS = Pool(JOB_WORKERS, "quillmor-jobs")
# Starts the workers at server start, off the event loop; its thread lives
# as long as the server, so the process the workers are forked from (whose
# life the kernel ties to the thread that started it) does too.
_WARMING = ThreadPoolExecutor(max_workers=1, thread_name_prefix="quillmor-warm")


def start(after_death=None) -> None:
    """Warms both pools up in the background; `after_death(pid)` removes
    what a worker that died left half done."""
    REQUESTS.after_death = JOBS.after_death = after_death
    _WARMING.submit(REQUESTS.warm)
    _WARMING.submit(JOBS.warm)


async def in_process(work, *args, settle=None):
    """Runs `work(*args)` in a request worker and answers its result. `work`
    and its arguments must be picklable: a module-level function, and the
    request's raw bytes rather than their parsed JSON (decoding a large
    body here would hold the event loop as long as the work itself).
    WorkerDied when the worker ended before it answered. `settle(future)`,
    when given, runs on the pool's thread as soon as the work has ended,
    whether or not the request still waits, and answers in its place."""
    future = REQUESTS.submit(work, *args)
    if settle is not None:
        future = _then(future, settle)
    return await asyncio.wrap_future(future)


def _then(future: Future, settle) -> Future:
    settled = Future()
    settled.set_running_or_notify_cancel()  # a request that goes away cannot call it off

    def ended(done: Future) -> None:
        try:
            settled.set_result(settle(done))
        except BaseException as error:
            settled.set_exception(error)

    future.add_done_callback(ended)
    return settled


def stop() -> None:
    REQUESTS.shutdown()
    JOBS.shutdown()
