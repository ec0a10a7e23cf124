"""Cost of one track_warning call that does not flush.

Tracking is enabled with no intake configured and a buffer limit that is
never reached, so no call flushes and nothing touches the network. Each
sample times a run of calls and divides; the median over many samples is
printed next to the cost of building the same entry as a plain dict in
Python (a dict display with the values already at hand, and one that also
makes the same host, time and platform calls). Ratios are taken within one
run: the machine is noisy.
"""

from __future__ import annotations

import os
import platform
import socket
import statistics
import time

from vantorix.core import faultbeacon as fb

CALLS = 200  # per sample
SAMPLES = 300
TARGET_US = 20.0

CONTEXT = {"cell": "mzi", "step": 3, "paths": ["a/b.py", "c/d.py"]}
MESSAGE = "cell 'mzi' has no ports"


def per_call_us(run) -> float:
    samples = []
    for _ in range(SAMPLES):
        start = time.perf_counter_ns()
        run()
        samples.append((time.perf_counter_ns() - start) / CALLS / 1000)
        fb._buffer.clear()
    return statistics.median(samples)


def track():
    warn = fb.track_warning
    for _ in range(CALLS):
        warn(MESSAGE, CONTEXT)


def plain_dict():
    service, source, tags = "vantorix-server", "python", "env:unknown,version:0.1.0"
    host, date, version, python = "vtx-server-host", 1_700_000_000_000, "0.1.0", "3.11.7"
    for _ in range(CALLS):
        {
            "message": MESSAGE,
            "status": "warn",
            "service": service,
            "ddsource": source,
            "ddtags": tags,
            "hostname": host,
            "date": date,
            "context": {"server_version": version, "python_version": python, **CONTEXT},
        }


def python_entry():
    env, version = "unknown", "0.1.0"
    for _ in range(CALLS):
        {
            "message": MESSAGE,
            "status": "warn",
            "service": "vantorix-server",
            "ddsource": "python",
            "ddtags": f"env:{env},version:{version}",
            "hostname": f"vtx-server-{socket.gethostname()}",
            "date": int(time.time() * 1000),
            "context": {"server_version": version, "python_version": platform.python_version(), **CONTEXT},
        }


def main():
    os.environ.pop("VTX_LOG_INTAKE_URL", None)
    os.environ.pop("VTX_LOG_INTAKE_TOKEN", None)
    fb.MAX_BUFFER_SIZE = 10**9
    fb.FLUSH_INTERVAL_S = 3600
    fb.init()
    try:
        track()  # warm up
        fb._buffer.clear()
        beacon = per_call_us(track)
        plain = per_call_us(plain_dict)
        full = per_call_us(python_entry)
    finally:
        fb.shutdown()
    verdict = "meets" if beacon < TARGET_US else "misses"
    print(
        f"track_warning, no flush:                {beacon:7.2f} us per call ({verdict} the {TARGET_US:.0f} us target)"
    )
    print(f"plain dict of the same entry (Python):  {plain:7.2f} us per call  -> ratio {beacon / plain:5.1f}x")
    print(f"same entry with host/time/platform:     {full:7.2f} us per call  -> ratio {beacon / full:5.1f}x")


if __name__ == "__main__":
    main()
