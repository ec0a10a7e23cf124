"""Fuzzing the SPICE import: random and mutated SPICE text.

Each input is either raw text (bytes decoded with surrogate escapes, so any
byte sequence is a text) or a generated SPICE netlist with edits drawn from
the input. Every text is imported by the extension module and by the Python
transcription in tests/reference/: both must fail with the same exception, one that the
import may raise, or return the same netlists. A crash or a hang of the
process is a finding of the fuzzer itself.

    python fuzz/fuzz_netquill.py -max_total_time=60 -timeout=20
"""

from __future__ import annotations

import io
import os
import sys
import warnings
from pathlib import Path

import atheris

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "reference"))
os.environ.setdefault("VTX_PROJECT_DIR", str(ROOT / "examples" / "demo"))
sys.path.insert(0, str(ROOT / "examples" / "demo"))  # its fabkit package, demo_fabkit

with atheris.instrument_imports():
    import netquill_gen
    import netquill_reference as reference

from vantorix.core import netquill  # noqa: E402

# What an import may raise for bad text: parse errors, unpacking and index
# errors of malformed statements and placements, the evaluation errors of
# quoted expressions, and the circuit-netlist library's refusals.
ALLOWED = (
    netquill.ParseError, reference.ParseError, ValueError, IndexError, SyntaxError, TypeError, MemoryError, RecursionError, KeyError,
)  # fmt: skip
SEEDS = [netquill_gen.spice_text(12, 3, seed) for seed in range(16)]
PIECES = [
    ".subckt ", ".ends", ".global", ".end", " $ ", " * ", "\n+ ", "location=", "(o1)", "(1,2,3)", "=", "'", '"',
    "{", "}", "vcvs ", "VCCS ", "1meg", "2u", "R", "C", "X", ",", "\x00", "\t", "\u3000", "\x85", "\u2028",
    "\udcff", "\r\n", " ", "'[[['", "1e999", "nan", "_",
]  # fmt: skip


def text_of(data: bytes) -> str:
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeBool():
        return fdp.ConsumeBytes(fdp.remaining_bytes()).decode("utf-8", "surrogateescape")
    text = list(SEEDS[fdp.ConsumeIntInRange(0, len(SEEDS) - 1)])
    for _ in range(fdp.ConsumeIntInRange(0, 24)):
        if not fdp.remaining_bytes():
            break
        at = fdp.ConsumeIntInRange(0, len(text))
        action = fdp.ConsumeIntInRange(0, 3)
        if action == 0:
            text.insert(at, PIECES[fdp.ConsumeIntInRange(0, len(PIECES) - 1)])
        elif action == 1 and text:
            del text[min(at, len(text) - 1) : at + fdp.ConsumeIntInRange(1, 8)]
        elif action == 2:
            text.insert(at, fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(1, 6)))
        else:
            text.insert(at, chr(fdp.ConsumeIntInRange(0, 0x10FFFF)))
    return "".join(text)


def outcome(fn, text: str):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = fn(io.StringIO(text), w0=2.0)
        except ALLOWED as error:
            result = (type(error).__name__, str(error))
    shown = repr(result).replace("netquill_reference.", "").replace("vantorix.core.netquill.", "")
    return shown, [str(w.message) for w in caught]


def test_one_input(data: bytes) -> None:
    text = text_of(data)
    got = outcome(netquill.parse_oc_spice, text)
    expected = outcome(reference.parse_oc_spice, text)
    if got != expected:
        raise AssertionError(f"import differs from the transcription for {text!r}:\n{got}\n{expected}")


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
