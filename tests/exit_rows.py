"""A thread parked at a known point until the interpreter ends it at exit, and proof that it did.

3.11-3.13 end a thread still running at exit where it next asks for the GIL back, by
unwinding its stack without the GIL. An exit row runs a call on a thread, parks the thread
at a known point of it (`park()`, or a C function waiting on `ready_w` / `go_r`) while the
main thread exits, and lets it go on only from a `__del__` that the interpreter's teardown
runs: the thread asks for the GIL back at exactly its point and is ended there. That
`__del__` waits until the thread is gone or waits in the core for the process end (in
pause()), before the teardown goes on.

What a child writes tells what happened:
- on `out` (stdout unless given), "woken" once the teardown let the parked thread go on,
  then "ended" once it is gone or waits for the process end: a child that exits with both
  lines had its thread ended at its point; one whose waker never ran writes neither;
- on stderr, "ran past its point" from a thread that took the GIL back and went on, "the
  thread was not ended" when it neither ended nor waited, and what `failed()` was told.

Run the children with PYTHONMALLOC=debug, under which an object freed without the GIL
aborts at once.
"""

from __future__ import annotations

import os
import platform
import sys
import threading
import time
import types
from collections.abc import Callable
from pathlib import Path

# The system call of a thread that waits for the process end: pause(); glibc makes it
# ppoll where the kernel has no pause.
PAUSE_SYSCALL = {"x86_64": "34", "aarch64": "73"}.get(platform.machine())
# Whether a row can see where an ended thread is: skip the rows where it cannot.
CAN_PARK = PAUSE_SYSCALL is not None and Path("/proc/self/task").is_dir()
# Not reached in a sound run: how long the teardown waits for the thread's end, well
# within the minute a test gives its child, so that its message is seen.
END_WAIT_S = 20.0
# What failed() sends in place of the parked thread's byte.
_FAILED = b"f"


class Parking:
    """One thread parked until the teardown, in this process.

    `park()` on the thread stops it; `wait_until_parked()` on the main thread waits for that
    (or for `failed()`); the main thread then exits. A thread that a C function parks (it
    writes a byte to `ready_w`, then reads one from `go_r`) calls `track()` first.
    """

    def __init__(
        self, out: int = 1, let_go: Callable[[], object] | None = None, went_on: Callable[[], bool] | None = None
    ) -> None:
        """`let_go` lets a thread go on that something other than `park()` holds (a seccomp
        listener, say); `went_on` tells whether it went on past its point without ending."""
        self._ready_r, self.ready_w = os.pipe()
        self.go_r, self._go_w = os.pipe()
        self.let_go = let_go or (lambda: os.write(self._go_w, b"g"))
        self.went_on = went_on or (lambda: False)
        self.thread_id: int | None = None
        self.parked = False
        # Only the interpreter's teardown lets go of this module, and with it the waker.
        module = types.ModuleType("_exit_rows_waker")
        module.waker = _Waker(self, out)
        sys.modules[module.__name__] = module

    def track(self) -> None:
        """The calling thread is the one to end."""
        self.thread_id = threading.get_native_id()

    def park(self, *args: object, **kwargs: object) -> None:
        """Stops the calling thread here until the teardown, which ends it as this returns."""
        if self.thread_id is None:
            self.track()
        os.write(self.ready_w, b"p")
        os.read(self.go_r, 1)  # the interpreter ends the thread as it takes the GIL back here
        os.write(2, b"ran past its point\n")

    def failed(self, text: str) -> None:
        """The thread will not park: says why on stderr and lets the main thread go on."""
        os.write(2, text.encode(errors="backslashreplace") + b"\n")
        os.write(self.ready_w, _FAILED)

    def fail_on_thread_errors(self) -> None:
        """An error that ends a thread before its point is a failed() park: the main thread
        goes on, and stderr says what it was."""
        threading.excepthook = lambda failure: self.failed(f"failed before its point: {failure.exc_value!r}")

    def wait_until_parked(self) -> None:
        self.parked = os.read(self._ready_r, 1) != _FAILED

    def held(self, thread_id: int) -> None:
        """The thread of that native id is held at its point by what `let_go` lets go."""
        self.thread_id, self.parked = thread_id, True


class _Waker:
    def __init__(self, parking: Parking, out: int) -> None:
        # What the teardown may already have let go of is kept here.
        self.parking, self.out = parking, out
        self.write, self.open, self.sleep, self.clock = os.write, open, time.sleep, time.monotonic

    def state(self, task: str) -> str:
        """The thread's system call now: a number, "running", or "gone"."""
        try:
            with self.open(task + "/syscall") as status:
                return status.read().split()[0]
        except (OSError, IndexError):
            return "gone"

    def __del__(self) -> None:
        parking = self.parking
        if not parking.parked:
            return  # nothing waits here: a row whose thread runs to its end
        self.write(self.out, b"woken\n")
        parking.let_go()
        task = f"/proc/self/task/{parking.thread_id}"
        deadline = self.clock() + END_WAIT_S
        while self.state(task) not in ("gone", PAUSE_SYSCALL):
            if parking.went_on():
                self.write(2, b"ran past its point\n")
                return
            if self.clock() > deadline:
                self.write(2, b"the thread was not ended\n")
                return
            self.sleep(0.001)
        self.write(self.out, b"ended\n")
