"""Long work as jobs: each runs in a worker process (see the workers
module) in a folder of its own under the runtime folder and reports its
progress. A cancelled job's worker is ended at once, even inside a long
library call, and the next job gets a new worker.

A job answers {"id", "status", "progress", "error", "result"}; its status
goes "pending", "running", then one of "succeeded", "failed" or
"cancelled". Its files are served only from its own folder, by plain file
names that the job itself listed.

A job's folder holds its input only while it runs. The folder of a job
that failed or was cancelled goes as soon as its work has ended; a
succeeded job's folder goes once every file it published has been served
in full, or RETENTION_SECONDS after it finished, whichever comes first. The
server removes what an earlier run left at start."""
import json
import os
import re
import shutil
import stat
import struct
import tempfile
import threading
import time
import uuid
from concurrent.futures import CancelledError, ThreadPoolExecutor

from fastapi.responses import JSONResponse, StreamingResponse

from . import workers

FINAL = ("succeeded", "failed", "cancelled")
RETENTION_SECONDS = 3600
# The most a job's recorded outcome may hold.
MAX_OUTCOME = 16 << 20


class Cancelled(Exception):
    """Raised inside a job's work when its cancel was asked for."""


class JobError(Exception):
    """A failure whose text is the job's error as the user sees it."""


def runtime_dir() -> str:
    """The folder the desktop application gave this server for its files."""
    given = os.environ.get("QUILLMOR_RUNTIME_DIR", "").strip()
    if given:
        return os.path.realpath(given)
    global _FALLBACK_RUNTIME
    with _LOCK:
        if _FALLBACK_RUNTIME is None:
            _FALLBACK_RUNTIME = tempfile.mkdtemp(prefix="quillmor-server-")
            # Worker processes started from now on use the same folder.
            os.environ["QUILLMOR_RUNTIME_DIR"] = _FALLBACK_RUNTIME
        return _FALLBACK_RUNTIME


_LOCK = threading.Lock()
_FALLBACK_RUNTIME = None
CANCELLED = "The job was cancelled."
OUT_OF_MEMORY = "The work ran out of memory."
PLAIN = re.compile(r"<class '(?:[\w.]+\.)?(\w+)'>")
ADDRESS = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://[^\s'\"`<>]*")
# GDAL's way of giving an address with options: "/vsicurl?url=...&...".
VSI_OPTIONS = re.compile(r"(/vsi\w+)\?[^\s'\"`<>]*")


def _bare_address(match) -> str:
    scheme, rest = match.group(0).split("://", 1)
    authority, slash, path = re.split(r"[?#]", rest, maxsplit=1)[0].partition("/")
    return f"{scheme}://{authority.rpartition('@')[2]}{slash}{path}"


def cut_addresses(text: str) -> str:
    """A library's text with each address cut to scheme, host and path: its
    user name and password, query and fragment may each carry a credential
    (a presigned address's signature and token)."""
    return VSI_OPTIONS.sub(r"\1", ADDRESS.sub(_bare_address, text))


def plain_text(error: Exception, default: str = "The work failed.") -> str:
    """An error's text without Python's own notation ("<class 'a.b.LineString'>"
    reads "LineString") and without the secrets an address may carry."""
    if isinstance(error, MemoryError):  # numpy's text says only how much it could not allocate
        return OUT_OF_MEMORY
    text = str(error).strip() or default
    if isinstance(error, UnicodeError):
        return "The data holds text that is not valid UTF-8."
    return cut_addresses(PLAIN.sub(r"\1", text))


class Task:
    """A job's work as the work sees it, in whichever process runs it: its
    folder, its progress, whether its cancel was asked for, and the files it
    publishes. Progress and the cancel travel through small files beside
    the folder, so the server and a worker process share them without any
    channel between them.

    A job that saves over the user's files ends as the save does: just
    before the save's renames, the work records its outcome and claims the
    job's end, which a cancel claims too; whichever comes first decides.
    A cancel that comes later is refused, and a worker that dies after its
    claim leaves a job that succeeded, as the files on disk say: the server
    finishes the save's renames from its record (see the paths module)."""

    def __init__(self, job_id: str, folder: str):
        self.id = job_id
        self.folder = folder
        self.progress = 0.0
        self.files = set()

    # The small files beside the folder: the cancel's marker, the progress,
    # the claim of the job's end and the outcome recorded with it.
    CONTROLS = ("cancel", "progress", "end", "outcome", "outcome.part")

    def _control(self, kind: str) -> str:
        return f"{self.folder}.{kind}"

    @property
    def claim_path(self) -> str:
        """The file whose creation claims the job's end; a save's claim holds the save's mark."""
        return self._control("end")

    def _claim_end(self, mark: str = "") -> bool:
        """True for the first caller, in whichever process: the cancel (with
        no mark) or the save. The save's mark is in the claim, synced,
        before the save renames anything: a claim found empty is a cancel's,
        or that of a save that died before it could rename."""
        try:
            fd = os.open(self.claim_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        except FileExistsError:
            return False
        try:
            if mark:
                os.write(fd, mark.encode())
                os.fsync(fd)
        finally:
            os.close(fd)
        if mark:
            sync_folder(os.path.dirname(self.claim_path))
        return True

    def commit(self, result, mark: str) -> None:
        """Called by a save just before its renames: records the job's
        outcome, then claims the job's end with the save's mark; raises
        Cancelled when the cancel came first (the save then replaces nothing)."""
        written = self._control("outcome.part")
        with open(written, "w", encoding="utf-8") as out:
            json.dump({"result": result, "files": sorted(self.files)}, out)
        os.rename(written, self._control("outcome"))
        if self.cancelled or not self._claim_end(mark):
            raise Cancelled()

    def saved_outcome(self):
        """(result, published names) that the work recorded before its save
        began to replace the user's files; None when no save claimed the job's end."""
        if not read_claim(self.claim_path):
            return None
        try:
            fd = os.open(self._control("outcome"), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
            with os.fdopen(fd, "rb") as given:
                outcome = json.loads(given.read(MAX_OUTCOME))
            return outcome["result"], list(outcome["files"])
        except (OSError, ValueError, KeyError, TypeError):
            return None

    @property
    def cancelled(self) -> bool:
        return os.path.exists(self._control("cancel"))

    def report(self, fraction: float) -> None:
        """Records progress (0 to 1); raises Cancelled once the job was cancelled."""
        if self.cancelled:
            raise Cancelled()
        self.progress = max(self.progress, min(1.0, max(0.0, float(fraction))))
        self._write_progress()

    def _write_progress(self) -> None:
        fd = os.open(self._control("progress"), os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW, 0o600)
        try:
            os.pwrite(fd, struct.pack("<d", self.progress), 0)
        finally:
            os.close(fd)

    def read_progress(self):
        """The progress the work last reported; None before it started."""
        try:
            fd = os.open(self._control("progress"), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            return None
        try:
            data = os.pread(fd, 8, 0)
        finally:
            os.close(fd)
        return struct.unpack("<d", data)[0] if len(data) == 8 else 0.0

    def path(self, name: str) -> str:
        """A path inside the job's folder for a file the job writes."""
        return os.path.join(self.folder, name)

    def publish(self, *names: str) -> None:
        """Makes files of the job's folder downloadable by these names."""
        self.files.update(names)

    def user_text(self, error: Exception) -> str:
        """The failure as the user may read it: the files it names by their own
        names, never by where the server keeps its copies; no Python class names."""
        text = plain_text(error)
        for inner in (os.path.join(self.folder, "input") + "/", self.folder + "/", runtime_dir() + "/"):
            text = text.replace(inner, "")
        return text

    def remove_files(self) -> None:
        shutil.rmtree(self.folder, ignore_errors=True)
        self._remove_controls()

    def _remove_controls(self) -> None:
        for kind in self.CONTROLS:
            try:
                os.unlink(self._control(kind))
            except FileNotFoundError:
                pass

    def _mark_cancelled(self) -> None:
        with open(self._control("cancel"), "w"):
            pass


MAX_MARK = 64


def read_claim(path: str) -> str:
    """The mark a job's end was claimed with: empty when it was not, or not by a save."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return ""
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return ""
        return os.read(fd, MAX_MARK).decode("ascii", "replace")
    finally:
        os.close(fd)


def sync_folder(path: str) -> None:
    """Makes the names made in a folder durable."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def work_folder(job_id: str) -> str:
    """Where the work of `job_id` keeps its files."""
    return os.path.join(runtime_dir(), "processing-jobs", job_id)


def private_task() -> Task:
    """A task for work that is no job (its answer is awaited): never listed,
    its folder is made by the work and removed by whoever awaits it."""
    job_id = uuid.uuid4().hex
    return Task(job_id, work_folder(job_id))


def execute(work, job_id: str, folder: str) -> tuple:
    """Runs a job's work (in a worker process) and answers how it ended:
    ("succeeded", result, published names), ("cancelled", None, []) or
    ("failed", the error as the user reads it, [])."""
    task = Task(job_id, folder)
    try:
        task.report(0.0)  # the server reads "running" from here on
        result = work(task)
        if task.cancelled:
            raise Cancelled()
        return "succeeded", result, sorted(task.files)
    except Cancelled:
        return "cancelled", None, []
    except Exception as error:  # JobError, or the library's own words about the user's data
        return "failed", task.user_text(error), []
    finally:
        # The input copy served the work only.
        shutil.rmtree(task.path("input"), ignore_errors=True)


class Job(Task):
    """A job as the server keeps it; its work runs in a worker process."""

    def __init__(self, family: str):
        job_id = uuid.uuid4().hex
        super().__init__(job_id, work_folder(job_id))
        self.family = family
        self.status = "pending"
        self.error = None
        self.result = None
        self.served = set()
        self.finished_at = None
        self._future = None
        os.makedirs(self.folder, mode=0o700)

    @property
    def cancelled(self) -> bool:
        return self.status == "cancelled" or super().cancelled

    def _saved_outcome(self):
        """As saved_outcome, once the job's worker ended. Called holding the
        lock, so a cancel's claim and its status go together."""
        return None if self.status == "cancelled" else self.saved_outcome()

    def answer(self) -> dict:
        progress = self.read_progress() if self.status in ("pending", "running") else None
        with _LOCK:
            if progress is not None and self.status == "pending":
                self.status = "running"
            if progress is not None:
                self.progress = max(self.progress, progress)
            return {"id": self.id, "status": self.status, "progress": round(self.progress, 4),
                    "error": self.error, "result": self.result}

    def cancel(self) -> None:
        """Stops the work: a job not yet started never runs; a running one's
        worker is ended. The job answers "cancelled" at once, unless its
        save has begun to replace the user's files: it then ends as the save does."""
        with _LOCK:
            if self.status in FINAL or not self._claim_end():
                return
            self.status, self.error = "cancelled", CANCELLED
            self.files.clear()
            self.finished_at = time.monotonic()
            future = self._future
        self._mark_cancelled()
        if future is not None:
            workers.JOBS.stop_work(future)
        if future is None or future.done():
            self.remove_files()

    def _finished(self, future) -> None:
        """Records how the work ended; the folder of a job that did not succeed goes at once."""
        try:
            status, value, published = future.result()
        except (CancelledError, workers.WorkStopped, workers.WorkerDied) as ended:
            with _LOCK:
                saved = self._saved_outcome()
            if saved is not None:  # the worker ended once its save had begun: the user's files are the new ones
                status, (value, published) = "succeeded", saved
            elif isinstance(ended, workers.WorkerDied):  # only this job's worker: the others go on
                status, value, published = "failed", str(ended), []
            else:
                status, value, published = "cancelled", None, []
        except Exception as error:  # the work could not be handed to a worker
            status, value, published = "failed", plain_text(error), []
        with _LOCK:
            if self.status not in FINAL:
                self.status = status
                if status == "succeeded":
                    self.result, self.progress, self.files = value, 1.0, set(published)
                else:
                    self.error = CANCELLED if status == "cancelled" else value
                self.finished_at = time.monotonic()
            succeeded = self.status == "succeeded"
        if succeeded:
            self._remove_controls()
        else:
            self.remove_files()


_JOBS: dict = {}


def _forget(job: Job) -> None:
    with _LOCK:
        _JOBS.pop(job.id, None)
    job.remove_files()


def sweep() -> None:
    """Forgets the finished jobs kept longer than RETENTION_SECONDS, with their folders."""
    now = time.monotonic()
    with _LOCK:
        old = [job for job in _JOBS.values()
               if job.finished_at is not None and now - job.finished_at > RETENTION_SECONDS]
    for job in old:
        _forget(job)


def remove_leftovers() -> None:
    """Removes the job folders an earlier run of the server left behind."""
    shutil.rmtree(os.path.join(runtime_dir(), "processing-jobs"), ignore_errors=True)


def _served(job: Job, name: str) -> None:
    """Records a file served in full; a finished job whose files were all taken is forgotten."""
    with _LOCK:
        job.served.add(name)
        taken = job.status in FINAL and job.files and job.files <= job.served
    if taken:
        _forget(job)


def start(family: str, work) -> Job:
    """Queues `work(task)` in a worker process and answers the job at once;
    `work` (picklable: a module-level function, or a partial of one) answers
    the job's result."""
    return launch(Job(family), work)


def launch(job: Job, work) -> Job:
    """Queues `work(task)` for a job made (with its folder) beforehand. The
    job is answered at once: handing it to the pool, which starts its
    workers at its first use, is left to a thread of its own."""
    sweep()
    with _LOCK:
        _JOBS[job.id] = job
    _HAND_OVER.submit(_hand_over, job, work)
    return job


def _hand_over(job: Job, work) -> None:
    if job.status in FINAL:  # cancelled while it waited
        return
    try:
        future = workers.JOBS.submit(execute, work, job.id, job.folder)
    except Exception as error:  # the pool could not be started
        with _LOCK:
            if job.status not in FINAL:
                job.status, job.error, job.finished_at = "failed", plain_text(error), time.monotonic()
        job.remove_files()
        return
    with _LOCK:
        job._future = future
        cancelled = job.status == "cancelled"
    if cancelled:  # cancelled during the hand-over
        job._mark_cancelled()
        workers.JOBS.stop_work(future)
    future.add_done_callback(job._finished)


# One thread hands jobs over to the worker pool in the order they came.
_HAND_OVER = ThreadPoolExecutor(max_workers=1, thread_name_prefix="quillmor-hand-over")


def find(family: str, job_id: str):
    sweep()
    with _LOCK:
        job = _JOBS.get(job_id)
    return job if job is not None and job.family == family else None


def open_file(job: Job, name: str):
    """The job's published file `name`, opened for reading; None when it is
    not one of the job's files. Only names the job published are served, and
    the file is opened inside the job's folder without following links."""
    if not isinstance(name, str) or "\0" in name or "/" in name or name in ("", ".", ".."):
        return None
    with _LOCK:
        if name not in job.files:
            return None
    folder = os.open(job.folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=folder)
    except OSError:
        return None
    finally:
        os.close(folder)
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        return None
    return os.fdopen(fd, "rb")


def file_response(job: Job, name: str):
    """One of the job's published files, or 404."""
    opened = open_file(job, name)
    if opened is None:
        return JSONResponse({"detail": f"The job has no file {name!r}."}, status_code=404)
    kind = "application/geo+json" if name.endswith(".geojson") else "application/octet-stream"

    def chunks():
        with opened:
            while chunk := opened.read(1 << 16):
                yield chunk
        _served(job, name)

    return StreamingResponse(chunks(), media_type=kind,
                             headers={"content-length": str(os.fstat(opened.fileno()).st_size)})


def add_routes(router, family: str, missing: str) -> None:
    """The routes of a family's jobs: "/{family}/jobs/{id}" (the job),
    ".../cancel" (POST) and ".../files/{name}" (a published file)."""

    def lookup(job_id: str):
        job = find(family, job_id)
        return job, (None if job else JSONResponse({"detail": missing}, status_code=404))

    @router.get(f"/{family}/jobs/{{job_id}}")
    def job_answer(job_id: str):
        job, refused = lookup(job_id)
        return refused or job.answer()

    @router.post(f"/{family}/jobs/{{job_id}}/cancel")
    def cancel_job(job_id: str):
        job, refused = lookup(job_id)
        if refused:
            return refused
        job.cancel()
        return job.answer()

    @router.get(f"/{family}/jobs/{{job_id}}/files/{{name}}")
    def job_file(job_id: str, name: str):
        job, refused = lookup(job_id)
        return refused or file_response(job, name)
