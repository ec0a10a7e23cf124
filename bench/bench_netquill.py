"""SPICE import against a straightforward Python transcription of its rules.

Generated SPICE texts of 1e3, 1e4 and 1e5 instance lines in 10, 30 and 100
subcircuits (30% of the instances with key=value settings carrying scale
suffixes, 10% with a location comment, 5% continued on a "+" line, some
quoted values, some nested subcircuits), imported from an in-memory stream.
In one run it measures:

- the text-to-intermediate stage (`_parse_oc_spice_into_ir`: records and
  comments as Python objects) against the transcription's;
- the whole import (`parse_oc_spice`) against the transcription's;
- the cost per instance line at each size (linear cost keeps it flat);
- the peak memory of one whole import of the largest text, each in a fresh
  process: the rise of the resident set over what it was before the call.

Both sides resolve ports through the same fabkit (the demo project's generic
one) with warm port caches, and both hand their netlists to the same
circuit-netlist library. Each time is the best of several repeats.
"""

from __future__ import annotations

import io
import os
import subprocess
import sys
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
REFERENCE = ROOT / "tests" / "reference"  # the transcription and the text generator
sys.path.insert(0, str(REFERENCE))
os.environ.setdefault("VTX_PROJECT_DIR", str(ROOT / "examples" / "demo"))
sys.path.insert(0, str(ROOT / "examples" / "demo"))  # its fabkit package, demo_fabkit

import netquill_gen  # noqa: E402
import netquill_reference as reference  # noqa: E402

from vantorix.core import netquill  # noqa: E402

SIZES = ((1_000, 10), (10_000, 30), (100_000, 100))
KWARGS = {"w0": 3.0}


def best(fn, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
        del result
    return min(times)


def warm_up() -> None:
    text = netquill_gen.spice_text(400, 4, seed=99)
    for fn in (netquill.parse_oc_spice, reference.parse_oc_spice):
        fn(io.StringIO(text), **KWARGS)


def peak_memory(side: str, lines: int, subckts: int) -> int:
    """Peak rise of the resident set (bytes) over one import in a fresh process."""
    code = f"""
import io, sys, warnings
sys.path[:0] = [{str(REFERENCE)!r}, {str(ROOT / "examples" / "demo")!r}]
import netquill_gen, netquill_reference as reference
from vantorix.core import netquill
warnings.simplefilter("ignore")
fn = netquill.parse_oc_spice if {side!r} == "core" else reference.parse_oc_spice
fn(io.StringIO(netquill_gen.spice_text(400, 4, seed=99)), w0=3.0)
text = netquill_gen.spice_text({lines}, {subckts}, seed=1)
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak to the current resident set
before = status("VmRSS")
result = fn(io.StringIO(text), w0=3.0)
print(status("VmHWM") - before)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=os.environ)
    return int(out.stdout.strip())


def main() -> int:
    warnings.simplefilter("ignore")  # quoted names without a value warn once per value
    warm_up()
    print(f"{'lines':>7} {'subckts':>7} | {'stage core':>10} {'stage py':>10} {'ratio':>6} | "
          f"{'import core':>11} {'import py':>10} {'ratio':>6} | {'us/line core':>12} {'us/line py':>10}")  # fmt: skip
    for lines, subckts in SIZES:
        text = netquill_gen.spice_text(lines, subckts, seed=1)
        n = sum(1 for line in text.splitlines() if line[:1] in "XR")
        repeats = 5 if lines < 100_000 else 3
        assert netquill.parse_oc_spice(io.StringIO(text), **KWARGS) == reference.parse_oc_spice(
            io.StringIO(text), **KWARGS
        )
        stage_core = best(lambda: netquill._parse_oc_spice_into_ir(io.StringIO(text), {}, **KWARGS), repeats)
        stage_py = best(lambda: reference.parse_oc_spice_into_ir(io.StringIO(text), {}, **KWARGS), repeats)
        full_core = best(lambda: netquill.parse_oc_spice(io.StringIO(text), **KWARGS), repeats)
        full_py = best(lambda: reference.parse_oc_spice(io.StringIO(text), **KWARGS), repeats)
        print(
            f"{n:>7} {subckts:>7} | {stage_core * 1e3:8.1f}ms {stage_py * 1e3:8.1f}ms {stage_py / stage_core:5.1f}x | "
            f"{full_core * 1e3:9.1f}ms {full_py * 1e3:8.1f}ms {full_py / full_core:5.1f}x | "
            f"{full_core / n * 1e6:12.2f} {full_py / n * 1e6:10.2f}"
        )
    lines, subckts = SIZES[-1]
    core = peak_memory("core", lines, subckts)
    python = peak_memory("python", lines, subckts)
    print(f"peak memory of one import of {lines} lines: core {core / 2**20:.1f} MiB, "
          f"transcription {python / 2**20:.1f} MiB, ratio {core / python:.2f}x")  # fmt: skip
    return 0


if __name__ == "__main__":
    sys.exit(main())
