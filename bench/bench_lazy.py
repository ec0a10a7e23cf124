"""Resolved lazy proxies against direct use and against plain Python proxies.

Prints the cost of an attribute read through a resolved module proxy and of a
call through a resolved callable proxy, next to the same read and call done
directly and through pure-Python classes of the same behaviour. Ratios are
taken within one run (the machine is noisy): best of several repeats.
"""

from __future__ import annotations

import importlib
import sys
import timeit
import types

from vantorix.core.lazy import LazyCallable, LazyModule

N = 2_000_000
REPEATS = 7


class PyLazyModule:
    def __init__(self, module_name):
        self.module_name = module_name
        self._module = None

    def unlazy(self):
        if self._module is None:
            self._module = importlib.import_module(self.module_name)
        return self._module

    def __getattr__(self, item):
        return getattr(self.unlazy(), item)


class PyLazyCallable:
    def __init__(self, module_name, function_name):
        self.module_name = module_name
        self.function_name = function_name
        self._func = None

    def unlazy(self):
        if self._func is None:
            self._func = getattr(importlib.import_module(self.module_name), self.function_name)
        return self._func

    def __call__(self, *args, **kwargs):
        return self.unlazy()(*args, **kwargs)


def trivial():
    return None


target = types.ModuleType("bench_target")
target.value = 1
target.trivial = trivial
sys.modules["bench_target"] = target


def best(stmt: str, env: dict) -> float:
    """Nanoseconds per statement, best of REPEATS runs."""
    return min(timeit.repeat(stmt, globals=env, number=N, repeat=REPEATS)) / N * 1e9


def main() -> None:
    env = {
        "direct": target,
        "proxy": LazyModule("bench_target"),
        "pyproxy": PyLazyModule("bench_target"),
        "fn": trivial,
        "cproxy": LazyCallable("bench_target", "trivial"),
        "pycproxy": PyLazyCallable("bench_target", "trivial"),
    }
    env["proxy"].value, env["pyproxy"].value, env["cproxy"](), env["pycproxy"]()  # resolve
    empty = best("pass", env)
    read = {k: best(f"{k}.value", env) - empty for k in ("direct", "proxy", "pyproxy")}
    call = {k: best(f"{k}()", env) - empty for k in ("fn", "cproxy", "pycproxy")}

    print(
        f"attribute read: direct {read['direct']:.1f} ns, LazyModule {read['proxy']:.1f} ns, "
        f"pure Python {read['pyproxy']:.1f} ns"
    )
    print(
        f"call:           direct {call['fn']:.1f} ns, LazyCallable {call['cproxy']:.1f} ns, "
        f"pure Python {call['pycproxy']:.1f} ns"
    )
    print(
        f"read  ratio proxy/direct {read['proxy'] / read['direct']:.2f}x (target <= 3), "
        f"pure-Python/proxy {read['pyproxy'] / read['proxy']:.2f}x (target >= 5)"
    )
    print(
        f"call  ratio proxy/direct {call['cproxy'] / call['fn']:.2f}x (target <= 2), "
        f"pure-Python/proxy {call['pycproxy'] / call['cproxy']:.2f}x (target >= 5)"
    )


if __name__ == "__main__":
    main()
