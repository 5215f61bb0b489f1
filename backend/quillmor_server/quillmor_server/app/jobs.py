"""Long work as jobs: each runs on a worker thread in a folder of its own
under the runtime folder, reports its progress, and stops at the next
progress report once cancelled.

A job answers {"id", "status", "progress", "error", "result"}; its status
goes "pending", "running", then one of "succeeded", "failed" or
"cancelled". Its files are served only from its own folder, by plain file
names that the job itself listed.

A job's folder holds its input only while it runs. A finished job's folder
goes once every file it published has been served in full, or
RETENTION_SECONDS after it finished, whichever comes first; the server
removes what an earlier run left at start."""
import os
import shutil
import stat
import tempfile
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

from fastapi.responses import JSONResponse, StreamingResponse

FINAL = ("succeeded", "failed", "cancelled")
RETENTION_SECONDS = 3600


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
        return _FALLBACK_RUNTIME


_LOCK = threading.Lock()
_FALLBACK_RUNTIME = None


class Job:
    def __init__(self, family: str):
        self.id = uuid.uuid4().hex
        self.family = family
        self.status = "pending"
        self.progress = 0.0
        self.error = None
        self.result = None
        self.files = set()
        self.served = set()
        self.finished_at = None
        self._cancel = threading.Event()
        self.folder = os.path.join(runtime_dir(), "processing-jobs", self.id)
        os.makedirs(self.folder, mode=0o700)

    def answer(self) -> dict:
        with _LOCK:
            return {"id": self.id, "status": self.status, "progress": round(self.progress, 4),
                    "error": self.error, "result": self.result}

    @property
    def cancelled(self) -> bool:
        return self._cancel.is_set()

    def cancel(self) -> None:
        self._cancel.set()
        with _LOCK:
            if self.status == "pending":
                self.status, self.error = "cancelled", "The job was cancelled."
                self.finished_at = time.monotonic()

    def report(self, fraction: float) -> None:
        """Records progress (0 to 1); raises Cancelled once the job was cancelled."""
        if self._cancel.is_set():
            raise Cancelled()
        with _LOCK:
            self.progress = max(self.progress, min(1.0, max(0.0, float(fraction))))

    def path(self, name: str) -> str:
        """A path inside the job's folder for a file the job writes."""
        return os.path.join(self.folder, name)

    def publish(self, *names: str) -> None:
        """Makes files of the job's folder downloadable by these names."""
        with _LOCK:
            self.files.update(names)

    def _run(self, work) -> None:
        with _LOCK:
            if self.status != "pending":
                return
            self.status = "running"
        try:
            result = work(self)
            if self._cancel.is_set():
                raise Cancelled()
            with _LOCK:
                self.result, self.progress, self.status = result, 1.0, "succeeded"
        except Cancelled:
            self._discard()
            with _LOCK:
                self.status, self.error = "cancelled", "The job was cancelled."
        except Exception as error:  # JobError, or the library's own words about the user's data
            self._discard()
            with _LOCK:
                self.status, self.error = "failed", self._user_text(error)
        finally:
            # The input copy served the work only.
            shutil.rmtree(self.path("input"), ignore_errors=True)
            with _LOCK:
                self.finished_at = time.monotonic()

    def _user_text(self, error: Exception) -> str:
        """The failure as the user may read it: the files it names by their own
        names, never by where the server keeps its copies; no Python class names."""
        text = str(error).strip() or "The work failed."
        for inner in (os.path.join(self.folder, "input") + "/", self.folder + "/", runtime_dir() + "/"):
            text = text.replace(inner, "")
        if isinstance(error, UnicodeError):
            return "The data holds text that is not valid UTF-8."
        return text

    def _discard(self) -> None:
        with _LOCK:
            self.files.clear()
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder, mode=0o700, exist_ok=True)


_JOBS: dict = {}
_POOL = ThreadPoolExecutor(max_workers=2, thread_name_prefix="quillmor-job")


def _forget(job: Job) -> None:
    with _LOCK:
        _JOBS.pop(job.id, None)
    shutil.rmtree(job.folder, ignore_errors=True)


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
    """Queues `work(job)` and answers the job at once; `work` answers the job's result."""
    sweep()
    job = Job(family)
    with _LOCK:
        _JOBS[job.id] = job
    _POOL.submit(job._run, work)
    return job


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
