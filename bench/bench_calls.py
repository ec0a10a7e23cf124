"""Hot calls of module functions and methods, against a def doing nothing.

Every function of the core is entered through the support layer (stack check,
then pybind11's dispatch; the declared parameters are consulted only for a
wrong call). Prints the cost of right calls of small functions, in ns per
call, best of several repeats, with the cost of calling an empty def of the
same arity in the same run for scale. Run it against two builds to compare
them (PYTHONPATH=build/dev/stage ...).
"""

from __future__ import annotations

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


def main() -> None:
    empty = best("pass", {})
    for label, (stmt, env) in CALLS.items():
        print(f"{label:36} {best(stmt, env) - empty:7.1f} ns")


if __name__ == "__main__":
    main()
