"""Ties the worker processes' lives to the server's, however the server
ends (SIGKILL included): the kernel signals a process when its parent ends.

This module is the first one the process that forks the workers imports
(see the workers module), and only that process imports it on its own: on
import it holds itself to the server, whose process id the server leaves
in SERVER_PID_VARIABLE, and keeps its own id, which the workers it forks
inherit and hold themselves to."""
import ctypes
import os
import signal

SERVER_PID_VARIABLE = "QUILLMOR_SERVER_PID"
PR_SET_PDEATHSIG = 1


def hold_to_parent(parent: int, ending: signal.Signals) -> None:
    """Ends this process with `ending` when `parent`, its parent, ends; at
    once when the parent already ended before the hold was set."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, int(ending), 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG) failed")
    if os.getppid() != parent:
        os.kill(os.getpid(), ending)
        os._exit(1)


FORKSERVER_PID = os.getpid()
hold_to_parent(int(os.environ.get(SERVER_PID_VARIABLE, "0") or 0), signal.SIGKILL)
