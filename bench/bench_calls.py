"""Hot calls of module functions and methods, against a def doing nothing.

Every function of the core is entered through the support layer (stack check,
then pybind11's dispatch; the declared parameters are consulted only for a
wrong call). Prints the cost of right calls of small functions, in ns per
call, best of several repeats, with the cost of calling an empty def of the
same arity in the same run for scale.

    PYTHONPATH=build/dev/stage .venv/bin/python bench/bench_calls.py
    PYTHONPATH=build/dev/stage .venv/bin/python bench/bench_calls.py --vs OTHER/build/dev/stage

--vs pairs this build against another: ROUNDS rounds, each running the
figures once in a fresh interpreter per build (the order turns from round to
round), and prints each build's median and the median of the rounds' ratios
(this build / the other), so that a drift of the machine's speed between
rounds does not count.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import timeit

from vantorix.core import lazy, netquill, shared, tracemesh

N = 1_000_000
REPEATS = 7


def one(a):
    return None


def two(a, b):
    return None


CALLS = {
    "empty def, 1 argument": ("one(1)", {"one": one}),
    "empty def, 2 arguments": ("two(p, 1)", {"two": two, "p": ("a", "b")}),
    "shared.none(1)": ("f(1)", {"f": shared.none}),
    "lazy.unlazy(1)": ("f(1)", {"f": lazy.unlazy}),
    "netquill._get_port(p, 1)": ("f(p, 1)", {"f": netquill._get_port, "p": ("a", "b")}),
    "netquill._get_port(p, 5)": ("f(p, 5)", {"f": netquill._get_port, "p": ("a", "b")}),
    "netquill._get_port(ports=p, i=1)": ("f(ports=p, i=1)", {"f": netquill._get_port, "p": ("a", "b")}),
    "netquill._is_probably_um(1e-6)": ("f(1e-6)", {"f": netquill._is_probably_um}),
    "netquill._split_comments(line)": ("f(line)", {"f": netquill._split_comments, "line": "X1 a b c $ note"}),
    "tracemesh._int_hash('cell')": ("f('cell')", {"f": tracemesh._int_hash}),
}


def best(stmt: str, env: dict) -> float:
    """Nanoseconds per statement, best of REPEATS runs."""
    return min(timeit.repeat(stmt, globals=env, number=N, repeat=REPEATS)) / N * 1e9


def figures() -> dict[str, float]:
    """Nanoseconds per call, the loop's own cost taken off."""
    empty = best("pass", {})
    return {label: best(stmt, env) - empty for label, (stmt, env) in CALLS.items()}


def paired(other: str, rounds: int) -> None:
    builds = {"this": os.environ.get("PYTHONPATH", ""), "other": other}
    runs: dict[str, list[dict[str, float]]] = {"this": [], "other": []}
    for k in range(rounds):
        for build in ("this", "other") if k % 2 == 0 else ("other", "this"):
            env = dict(os.environ, PYTHONPATH=builds[build])
            out = subprocess.run([sys.executable, __file__, "--json"], env=env, capture_output=True, text=True)
            if out.returncode:
                raise SystemExit(f"{build} build ({builds[build]}) failed:\n{out.stderr}")
            runs[build].append(json.loads(out.stdout))
    print(f"{rounds} rounds; this: {builds['this']}; other: {builds['other']}")
    print(f"{'':36} {'this':>7}    {'other':>7}    this/other (median of rounds, min-max)")
    for label in CALLS:
        this = [r[label] for r in runs["this"]]
        that = [r[label] for r in runs["other"]]
        ratios = [a / b for a, b in zip(this, that, strict=True)]
        print(
            f"{label:36} {statistics.median(this):7.1f} ns {statistics.median(that):7.1f} ns "
            f"{statistics.median(ratios):5.3f} ({min(ratios):.3f}-{max(ratios):.3f})"
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--vs", metavar="PATH", help="the other build's import path (its stage)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of the pairing (default 5)")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.vs:
        paired(args.vs, args.rounds)
    elif args.json:
        print(json.dumps(figures()))
    else:
        for label, ns in figures().items():
            print(f"{label:36} {ns:7.1f} ns")


if __name__ == "__main__":
    main()
