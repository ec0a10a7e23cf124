"""Cell build and cell-library cache against the outside work they cannot avoid.

In one process, on a generated project with the generic fabkit, the real
factory database (SQLite) and real GDS files:

- `build_by_names` over 500 generated cells, beside the factories' own work for
  the same cells (building each component and writing its GDS file); the
  difference is the core's share (target: under 20% on top of the factories);
- pruning a parent chain of 1,000 and of 10,000 cells with
  `clear_cells_from_cache` (must stay linear and need no recursion);
- `save_celdex` and `load_celdex` of a library of 10,000 cells, beside KLayout's
  own write and read of the same layout.

Times are the best of several repeats; the machine is noisy.
"""

from __future__ import annotations

import logging
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

CELLS = 500
REPEATS = 3
BUILD_REPEATS = 6
database_proxy = None


def setup_project(root: Path) -> None:
    (root / "pyproject.toml").write_text('[tool.vantorix]\nname = "benchproj"\ntessaly = "generic"\n')
    os.environ["VTX_PROJECT_DIR"] = str(root)
    os.environ.pop("VTX_FACTORY_DB", None)


def make_factories(run: int) -> dict:
    """500 fresh cell factories (a fresh decorator cache each run): a ring on a bus plus a pad."""
    import brelvane as bv
    from brelvane.components import pad, straight
    from klayout import db as kdb

    factories = {}
    for i in range(CELLS):

        def make(i=i):
            c = bv.Component()
            c.add_ref(straight(length=1.0 + i + run * 1000))
            c.add_ref(pad(size=(10.0 + i, 10.0)), trans=kdb.DCplxTrans(1, 0, False, 20, 0))
            c.add_polygon(kdb.DBox(0, 0, 5, 5), "WG")
            return c

        name = f"gen{i:03d}"
        make.__name__ = name
        make.__qualname__ = name
        factories[name] = bv.cell(make)
    return factories


def bench_build() -> None:
    import brelvane as bv
    from vantorix import settings
    from vantorix.core import build, database, tessaly
    from vantorix.models import FactoryRecord

    global database_proxy
    database_proxy = build.db
    fabkit = tessaly.get_tessaly()
    names = [f"gen{i:03d}" for i in range(CELLS)]
    database.add_factories(*(FactoryRecord(name=n, source=f"benchproj/{n}.py") for n in names))
    out = settings.get_gds_dir() / "direct"
    out.mkdir(parents=True, exist_ok=True)
    fresh = iter(range(1_000_000))

    # Every phase starts from an empty cell library (writing a GDS file costs more
    # the more cells the library holds) and fresh factories (a fresh decorator cache).
    def direct() -> float:
        """The factories' own work: build every component and write its GDS file."""
        bv.celdex.clear()
        factories = make_factories(next(fresh))
        start = time.perf_counter()
        for name in names:
            c = factories[name]()
            c.write_gds(out / f"{name}.gds", with_metadata=True)
        return time.perf_counter() - start

    def through_core(db, timed=()) -> tuple[float, float]:
        """The same through the build driver, with `db` as the factory database and
        the module attributes named in `timed` timed where the driver reads them."""
        bv.celdex.clear()
        fabkit.cells.update(make_factories(next(fresh)))
        saved = {name: getattr(build, name) for name in ("db", *timed)}
        timers = [TimedModule(db)] + [TimedModule(saved[name]) for name in timed]
        build.db = timers[0]
        for name, timer in zip(timed, timers[1:], strict=True):
            setattr(build, name, timer)
        start = time.perf_counter()
        try:
            build.build_by_names(*names)
        finally:
            for name, value in saved.items():
                setattr(build, name, value)
        elapsed = time.perf_counter() - start
        return elapsed, sum(t.spent for t in timers[1:]) if timed else timers[0].spent

    memories: list[MemoryDatabase] = []

    def in_memory() -> float:
        memories.append(MemoryDatabase(names))
        bv.celdex.clear()
        fabkit.cells.update(make_factories(next(fresh)))
        build.db = memories[-1]
        start = time.perf_counter()
        try:
            build.build_by_names(*names)
        finally:
            build.db = database_proxy
        return time.perf_counter() - start

    # the phases take turns, so that a slow spell of the machine hits each of them
    direct_times, core_times, memory_times = [], [], []
    for run in range(BUILD_REPEATS):
        phases = [
            lambda: direct_times.append(direct()),
            lambda: core_times.append(through_core(database)),
            lambda: memory_times.append(in_memory()),
        ]
        for phase in phases[run % 3 :] + phases[: run % 3]:
            phase()
    # the neighbours the driver calls for every cell: fabkit accessor, settings,
    # editor link, signature reading (timed apart: the timers cost time themselves)
    neighbours = min(
        through_core(MemoryDatabase(names), ("tessaly", "comms", "get_gds_dir", "inspect"))[1] for _ in range(2)
    )
    assert all(set(memory.status.values()) == {"SUCCESS"} for memory in memories)

    statuses = {r.status for r in database.get_factories_by_name(*names).values()}
    assert statuses == {"SUCCESS"}, statuses
    direct_best, memory_best = min(direct_times), min(memory_times)
    total, db_time = min(core_times)
    share = (total - direct_best) / direct_best
    own = (total - direct_best - db_time) / direct_best
    median = statistics.median
    median_share = (median(t for t, _ in core_times) - median(direct_times)) / median(direct_times)
    print(
        f"build {CELLS} cells (best of {BUILD_REPEATS}, phases taking turns): build_by_names {total * 1e3:.0f} ms, "
        f"factories + GDS alone {direct_best * 1e3:.0f} ms"
    )
    print(
        f"  on top of the factories: {share * 100:.1f}% (target < 20%; of the medians {median_share * 100:.1f}%), "
        f"of which the factory database (SQLite, {2 + CELLS + 2} calls) {db_time * 1e3:.0f} ms "
        f"({db_time / CELLS * 1e6:.0f} us per cell); the core itself {own * 100:.1f}% "
        f"({(total - direct_best - db_time) / CELLS * 1e6:.0f} us per cell)"
    )
    print(
        f"  with the factory database in memory: build_by_names {memory_best * 1e3:.0f} ms, the core's share "
        f"{(memory_best - direct_best) / direct_best * 100:.1f}% (target < 20%), "
        f"{(memory_best - direct_best) / CELLS * 1e6:.0f} us per cell, of which about "
        f"{neighbours / CELLS * 1e6:.0f} us in the fabkit accessor, the settings, the editor link and "
        "inspect.signature"
    )


class MemoryDatabase:
    """The factory database calls of a build, on a dict."""

    def __init__(self, names) -> None:
        from vantorix.models import FactoryRecord

        self.records = {n: FactoryRecord(name=n, source=f"benchproj/{n}.py") for n in names}
        self.status: dict[str, str] = {}

    def set_factories_status_by_names(self, *names, status):
        for name in names:
            self.status[name] = status

    def get_factories_by_name(self, *names):
        return {n: self.records[n] for n in names if n in self.records}

    def sync_from_celdex(self):
        pass

    def add_factories(self, *records):
        for record in records:
            self.records[record.name] = record


class TimedModule:
    """Forwards to a module and adds up the time spent in its functions."""

    def __init__(self, module) -> None:
        self._module = module
        self.spent = 0.0

    def __getattr__(self, name):
        target = getattr(self._module, name)
        if isinstance(target, type) or not callable(target):
            return target

        def call(*args, **kwargs):
            start = time.perf_counter()
            try:
                return target(*args, **kwargs)
            finally:
                self.spent += time.perf_counter() - start

        return call

    def __call__(self, *args, **kwargs):
        # a callable (get_gds_dir) is timed as a whole
        start = time.perf_counter()
        try:
            return self._module(*args, **kwargs)
        finally:
            self.spent += time.perf_counter() - start


def chain(kcl, length: int, prefix: str) -> int:
    """A chain of `length` cells, each instantiating the one before; returns the bottom index."""
    from klayout import db as kdb

    layout = kcl.layout
    bottom = below = None
    for i in range(length):
        cell = layout.create_cell(f"{prefix}{i}")
        if below is not None:
            cell.insert(kdb.CellInstArray(below, kdb.Trans()))
        kcl.register_cell(cell).factory_name = f"{prefix}f{i}"
        below = cell.cell_index()
        if bottom is None:
            bottom = below
    return bottom


def bench_prune() -> None:
    import brelvane as bv
    from vantorix.core import celdex, database
    from vantorix.models import FactoryRecord

    times, updates = {}, {}
    for length in (1_000, 10_000):
        best = None
        for _ in range(REPEATS):
            bv.celdex.clear()
            prefix = f"ch{length}_"
            chain(bv.celdex, length, prefix)
            database.add_factories(*(FactoryRecord(name=f"{prefix}f{i}") for i in range(length)))
            # KLayout brings a fresh chain's hierarchy up to date on first use,
            # itself in quadratic time; that is the layout's, not the pruning's
            start = time.perf_counter()
            bv.celdex.layout.update()
            updates[length] = time.perf_counter() - start
            limit = sys.getrecursionlimit()
            sys.setrecursionlimit(200)
            start = time.perf_counter()
            try:
                deleted = celdex.clear_cells_from_cache(f"{prefix}f0", remove_unnamed=False)
            finally:
                sys.setrecursionlimit(limit)
            elapsed = time.perf_counter() - start
            assert len(deleted) == length and not bv.celdex.tkcells
            best = elapsed if best is None else min(best, elapsed)
        times[length] = best
    print(
        f"prune a parent chain: 1,000 cells {times[1_000] * 1e3:.0f} ms, 10,000 cells {times[10_000] * 1e3:.0f} ms"
        f" (x{times[10_000] / times[1_000]:.1f} for 10x the cells; recursion limit 200)"
    )
    print(
        f"  KLayout's own first hierarchy update of the fresh chains: {updates[1_000] * 1e3:.0f} ms and "
        f"{updates[10_000] * 1e3:.0f} ms (not part of the pruning)"
    )


def bench_cache() -> None:
    import brelvane as bv
    from klayout import db as kdb
    from vantorix import settings
    from vantorix.core import celdex

    bv.celdex.clear()
    layer = bv.celdex.layout.layer(1, 0)
    for i in range(10_000):
        cell = bv.celdex.layout.create_cell(f"cache{i}")
        cell.shapes(layer).insert(kdb.Box(0, 0, 100 + i, 100))
        record = bv.celdex.register_cell(cell)
        record.factory_name = f"fac{i % 50}"
        record.settings = {"length": float(i)}

    plain = settings.get_build_dir() / "plain.gds"
    library = settings.get_build_dir() / "library.gds"
    saves, loads, writes, reads, lib_writes, lib_reads = [], [], [], [], [], []
    for _ in range(REPEATS):
        start = time.perf_counter()
        bv.celdex.layout.write(str(plain))
        writes.append(time.perf_counter() - start)
        # the cell library's own write and read (records and their meta data)
        start = time.perf_counter()
        bv.celdex.write(library, convert_external_cells=True)
        lib_writes.append(time.perf_counter() - start)
        start = time.perf_counter()
        bv.celdex.clear(keep_layers=True)
        bv.celdex.read(library, update_celdex_meta_data="overwrite", register_cells=True, test_merge=False)
        lib_reads.append(time.perf_counter() - start)
        start = time.perf_counter()
        celdex.save_celdex()
        saves.append(time.perf_counter() - start)
        start = time.perf_counter()
        kdb.Layout().read(str(plain))
        reads.append(time.perf_counter() - start)
        start = time.perf_counter()
        celdex.load_celdex()
        loads.append(time.perf_counter() - start)
    assert len(bv.celdex.tkcells) == 10_000
    save, load, write, read = min(saves), min(loads), min(writes), min(reads)
    lib_write, lib_read = min(lib_writes), min(lib_reads)
    print(
        f"cache of 10,000 cells: save_celdex {save * 1e3:.0f} ms vs KLayout write {write * 1e3:.0f} ms"
        f" (x{save / write:.1f}) and the cell library's write {lib_write * 1e3:.0f} ms (x{save / lib_write:.2f})"
    )
    print(
        f"  load_celdex {load * 1e3:.0f} ms vs KLayout read {read * 1e3:.0f} ms (x{load / read:.1f})"
        f" and the cell library's read {lib_read * 1e3:.0f} ms (x{load / lib_read:.2f};"
        " the load reads the file once more first, so that a damaged file costs no cells)"
    )


def main() -> None:
    logging.basicConfig(level=logging.WARNING)
    with tempfile.TemporaryDirectory() as tmp:
        setup_project(Path(tmp))
        bench_build()
        bench_prune()
        bench_cache()


if __name__ == "__main__":
    main()
