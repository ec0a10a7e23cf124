"""Cell registration against the outside work it cannot avoid.

Generates a project of 300 cell factories in 30 files (each factory calls one
of the file before and a library cell) and 3 schematics, then measures in one
process:

- a full `register_cells()` against an empty factory database;
- the same registration again with nothing changed;
- the outside parts on their own: the static analyser over the same library
  map, and executing the same source files.

Prints the times (best of several repeats; the machine is noisy), the
ratios of the registrations to the outside parts, and where the time of a
no-change registration goes (its neighbours timed through the module
attributes the registration reads).
"""

from __future__ import annotations

import importlib.util
import logging
import os
import sys
import tempfile
import time
import types
from collections import Counter
from pathlib import Path

FILES = 30
PER_FILE = 10
SCHEMATICS = 3
REPEATS = 5


def write_project(root: Path) -> None:
    pics = root / "benchproj"
    pics.mkdir(parents=True)
    (root / "pyproject.toml").write_text('[tool.vantorix]\nname = "benchproj"\ntessaly = "generic"\n')
    (pics / "__init__.py").write_text("")
    for f in range(FILES):
        lines = ["import brelvane as bv", "from brelvane.components import straight"]
        if f:
            lines.append(f"from benchproj.cells_{f - 1:02d} import *")
        for k in range(PER_FILE):
            callee = f"cell_{f - 1:02d}_{k}()" if f else "straight()"
            lines += [
                "",
                "",
                "@bv.cell",
                f"def cell_{f:02d}_{k}(length: float = {k + 1}.0, width: float = 0.5) -> bv.Component:",
                f'    """Factory {k} of file {f}."""',
                "    c = bv.Component()",
                f"    c.add_ref({callee})",
                "    c.add_ref(straight(length=length))",
                "    return c",
            ]
        (pics / f"cells_{f:02d}.py").write_text("\n".join(lines) + "\n")
    for s in range(SCHEMATICS):
        (pics / f"top_{s}.pic.yml").write_text(
            "instances:\n"
            f"  a:\n    component: cell_{s:02d}_0\n"
            f"  b:\n    component: cell_{s + 10:02d}_1\n"
            "placements:\n  b:\n    x: 50\n"
        )


def best(fn, repeats: int = REPEATS) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def timed(target, names: list[str], label: str, spent: Counter):
    """A namespace whose functions time themselves into `spent`."""
    wrapped = types.SimpleNamespace()
    for name in names:
        func = getattr(target, name)

        def timer(*args, _func=func, _key=f"{label}.{name}", **kwargs):
            start = time.perf_counter()
            try:
                return _func(*args, **kwargs)
            finally:
                spent[_key] += time.perf_counter() - start

        setattr(wrapped, name, timer)
    return wrapped


def breakdown(tessaly, tracemesh, imports, database) -> tuple[float, Counter]:
    spent: Counter = Counter()
    saved = {name: getattr(tessaly, name) for name in ("tm", "imports", "db")}
    analyser = tracemesh.generate_call_graph
    tessaly.tm = timed(tracemesh, ["create_tracemesh", "get_static_records"], "tracemesh", spent)
    tessaly.imports = timed(imports, ["import_modules", "get_cells_from_regex"], "imports", spent)
    tessaly.db = timed(database, ["get_all_factories", "update_factories"], "database", spent)
    native = types.SimpleNamespace(generate_call_graph=analyser)
    tracemesh.generate_call_graph = timed(
        native, ["generate_call_graph"], "  of which the analyser", spent
    ).generate_call_graph
    try:
        result = None
        for _ in range(REPEATS):
            spent.clear()
            start = time.perf_counter()
            tessaly.register_cells()
            total = time.perf_counter() - start
            if result is None or total < result[0]:
                result = (total, Counter(spent))
        return result
    finally:
        for name, value in saved.items():
            setattr(tessaly, name, value)
        tracemesh.generate_call_graph = analyser


def main() -> int:
    workdir = Path(tempfile.mkdtemp(prefix="bench_tessaly_"))
    root = workdir / "project"
    write_project(root)
    os.environ["VTX_PROJECT_DIR"] = str(root)
    sys.path.insert(0, str(root))
    logging.getLogger("vantorix").setLevel(logging.ERROR)

    from vantorix.core import database, imports, tessaly, tracemesh
    from vantorix.vantorix import generate_call_graph

    databases = iter(range(1000))

    def fresh_database() -> None:
        os.environ["VTX_FACTORY_DB"] = str(workdir / f"factories_{next(databases)}.db")

    # Warm-up: fabkit, library map and every import the registration needs.
    fresh_database()
    tessaly.register_cells()
    records = database.get_all_factories()
    project_records = [r for r in records.values() if r.tessaly_type == "tessaly"]
    assert len(project_records) == FILES * PER_FILE + SCHEMATICS, len(project_records)
    sources = sorted({str(r.absolute_source()) for r in records.values()})
    python_sources = [Path(s) for s in sources if s.endswith(".py")]
    lib_paths = {name: str(path) for name, path in tracemesh.default_lib_paths().items()}

    def full() -> None:
        fresh_database()
        tessaly.register_cells()

    def again() -> None:
        assert tessaly.register_cells() == ([], [])

    def analyser() -> None:
        generate_call_graph(lib_paths)

    def execute_sources() -> None:
        # what a reload costs the interpreter: every source file run again
        for path in python_sources:
            name = tessaly.imports.resolve_modname(path)
            spec = importlib.util.spec_from_file_location(name, path)
            module = importlib.util.module_from_spec(spec)
            sys.modules[name] = module
            spec.loader.exec_module(module)

    t_full = best(full)
    t_again = best(again)
    t_analyser = best(analyser)
    t_import = best(execute_sources)
    outside = t_analyser + t_import

    print(f"project: {len(project_records)} factories in {FILES} files and {SCHEMATICS} schematics, "
          f"{len(records)} records, {len(sources)} source files")  # fmt: skip
    print(f"register_cells (empty database) {t_full * 1e3:8.1f} ms")
    print(f"register_cells (no change)      {t_again * 1e3:8.1f} ms")
    print(f"analyser                        {t_analyser * 1e3:8.1f} ms")
    print(f"executing the sources           {t_import * 1e3:8.1f} ms")
    print(f"ratio full / outside parts      {t_full / outside:8.2f}  (target <= 1.5)")
    print(f"ratio no-change / outside parts {t_again / outside:8.2f}  (target <= 1.2)")
    print(f"ratio no-change / full          {t_again / t_full:8.2f}")

    total, spent = breakdown(tessaly, tracemesh, imports, database)
    print(f"no-change registration, by part ({total * 1e3:.1f} ms):")
    keys = [k for k in spent if not k.startswith(" ")]
    for key in keys:
        print(f"  {key:<40} {spent[key] * 1e3:8.1f} ms")
        if key == "tracemesh.create_tracemesh":
            nested = "  of which the analyser.generate_call_graph"
            print(f"  {nested:<40} {spent[nested] * 1e3:8.1f} ms")
    rest = total - sum(v for k, v in spent.items() if not k.startswith(" "))
    print(f"  {'the registration itself':<40} {rest * 1e3:8.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
