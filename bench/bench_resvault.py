"""Simulation result store on a store of 5,000 results.

Writes 5,000 stored results (about 30 KB each, 1,000-point wavelength lists)
into 3 type folders plus 10 corrupt files, then measures in one run:

- listing everything and listing with filters, against the floor: a plain
  Python loop that reads, parses with orjson and validates every file. The
  floor is shown twice: keeping the records (what a listing hands back) and
  dropping each at once (no memory growth and no garbage collection over
  30 KB records; a listing that returns all of them cannot avoid that cost);
- 100 lookups by identity, against one full listing (a lookup only scans
  folder entries, it reads no result file but the one it returns);
- clearing 2,000 results, against listing the same 2,000 (clearing removes
  the files it listed, without scanning the folders again per result);
- saving 200 results into a type folder that holds 2,000;
- the identifier of a small identity and of one of about 2 MiB, against the
  same text hashed in plain Python (json.dumps, then hashlib).

Ratios are taken within one run (the machine is noisy); each time is the best
of several repeats.
"""

from __future__ import annotations

import hashlib
import json
import logging
import math
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import orjson

from vantorix.core import resvault
from vantorix.models import SerializedSimulationResult, SimulationHyperparameters, StoredSimulationResult

TYPES = {"sporle": 2000, "femwell": 2000, "meep": 1000}  # 5,000 results
CORRUPT = 10
FINDS = 100
SAVES = 200
REPEATS = 5


def make_record(i: int, simulation_type: str) -> dict:
    component = f"ring_{i % 50}"
    settings = {"radius": 5.0 + i * 0.001, "gap": 0.2, "width": 0.5}
    hyper = SimulationHyperparameters(mesh=0.02, modes=2)
    simulation_id = resvault._compute_simulation_id(
        component_name=component,
        factory_name="ring",
        component_settings=settings,
        model_parameters={},
        hyperparameters=hyper,
        simulation_type=simulation_type,
    )
    wavelengths = [1.5 + k * 1e-4 + i * 1e-9 for k in range(1000)]
    transmission = [math.sin(k * 0.01 + i) for k in range(480)]
    return StoredSimulationResult(
        component_name=component,
        factory_name="ring",
        component_settings=settings,
        model_parameters={},
        hyperparameters=hyper,
        simulation_type=simulation_type,
        simulation_id=simulation_id,
        tessaly_name="generic" if i % 3 else "other",
        simulation_date=f"2025-01-{1 + i % 28:02d}T{i % 24:02d}:{i % 60:02d}:00+00:00",
        vantorix_version="0.1.0",
        result=SerializedSimulationResult(o1_o2=transmission),
        wavelengths=wavelengths,
        execution_time_seconds=1.0 + i,
        status="error" if i % 10 == 0 else "success",
    ).model_dump()


def populate(root: Path) -> list[dict]:
    records = []
    i = 0
    for simulation_type, count in TYPES.items():
        folder = root / simulation_type
        folder.mkdir(parents=True)
        for _ in range(count):
            record = make_record(i, simulation_type)
            name = f"{record['component_name']}_{record['simulation_id']}.json"
            (folder / name).write_bytes(orjson.dumps(record, option=orjson.OPT_INDENT_2))
            records.append(record)
            i += 1
    for k in range(CORRUPT):
        folder = root / list(TYPES)[k % len(TYPES)]
        (folder / f"broken_{k:016x}.json").write_bytes(b'{"component_name": "br' if k % 2 else b'{"x": 1}')
    return records


def floor(folders: list[Path], keep: bool = True) -> list:
    """Reads, parses and validates every result file of the folders.

    A listing hands every record back, so the floor keeps them too; with
    keep=False each record is dropped at once (no memory grows, no garbage
    collection passes over the kept records).
    """
    records = []
    for folder in folders:
        for path in folder.iterdir():
            if not path.name.endswith(".json"):
                continue
            try:
                record = StoredSimulationResult.model_validate(orjson.loads(path.read_bytes()))
            except Exception:
                continue
            if keep:
                records.append(record)
    return records


def best(fn, repeats: int = REPEATS) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
        del result  # freeing what the call returned is not part of its time
    return min(times)


def identifiers() -> None:
    small = dict(
        component_name="ring",
        factory_name="ring",
        component_settings={"width": 0.5, "length": 10.0},
        model_parameters={},
        hyperparameters=SimulationHyperparameters(),
        simulation_type="sporle",
    )
    big = dict(small, component_settings={"points": [k * 0.1 for k in range(180_000)]})

    def python_id(identity: dict) -> str:
        dumped = {**identity, "hyperparameters": identity["hyperparameters"].model_dump()}
        return hashlib.sha256(json.dumps(dumped, sort_keys=True).encode()).hexdigest()[:16]

    for label, identity, calls in (("small identity", small, 2000), ("large identity", big, 5)):
        text_size = len(json.dumps({**identity, "hyperparameters": {}}, sort_keys=True))
        assert resvault._compute_simulation_id(**identity) == python_id(identity)
        t_core = (
            min(
                best(lambda: [resvault._compute_simulation_id(**identity) for _ in range(calls)], 1)
                for _ in range(REPEATS)
            )
            / calls
        )
        t_py = min(best(lambda: [python_id(identity) for _ in range(calls)], 1) for _ in range(REPEATS)) / calls
        print(
            f"{f'identifier, {label} ({text_size / 1024:.0f} KiB)':33s}: {t_core * 1e6:8.1f} us  ratio "
            f"{t_core / t_py:.2f}x json.dumps + hashlib in Python"
        )


def main() -> int:
    logging.getLogger("vantorix").setLevel(logging.CRITICAL)  # the corrupt files warn on every listing
    identifiers()
    workdir = Path(tempfile.mkdtemp(prefix="bench-resvault-"))
    root = workdir / "simulations"
    try:
        resvault.get_simulations_dir = lambda: root
        t0 = time.perf_counter()
        records = populate(root)
        size = sum(p.stat().st_size for p in root.rglob("*.json")) / (len(records) + CORRUPT)
        print(
            f"store: {len(records)} results + {CORRUPT} corrupt files, {size / 1024:.1f} KB each "
            f"(written in {time.perf_counter() - t0:.1f} s)"
        )

        folders = [root / name for name in TYPES]
        assert len(floor(folders)) == len(records)
        assert len(resvault.list_simulation_results()) == len(records)

        # (label, timed call, folders its floor reads); repeats interleaved
        cases = [
            ("list all", lambda: resvault.list_simulation_results(), folders),
            (
                "list component_name='ring_7'",
                lambda: resvault.list_simulation_results(component_name="ring_7"),
                folders,
            ),
            ("list status='error'", lambda: resvault.list_simulation_results(status="error"), folders),
            (
                "list simulation_type='meep'",
                lambda: resvault.list_simulation_results(simulation_type="meep"),
                [root / "meep"],
            ),
        ]
        floors = {}
        times = [math.inf] * len(cases)
        for _ in range(REPEATS):
            for key in {tuple(c[2]) for c in cases}:
                for keep in (True, False):
                    t = best(lambda: floor(list(key), keep), 1)
                    floors[key, keep] = min(floors.get((key, keep), math.inf), t)
            for i, (_, fn, _) in enumerate(cases):
                times[i] = min(times[i], best(fn, 1))
        all_keep, all_drop = floors[tuple(folders), True], floors[tuple(folders), False]
        n = len(records) + CORRUPT
        print(f"floor, all files, records kept   : {all_keep * 1e3:8.1f} ms  ({all_keep / n * 1e6:.0f} us/file)")
        print(f"floor, all files, records dropped: {all_drop * 1e3:8.1f} ms  ({all_drop / n * 1e6:.0f} us/file)")
        for (label, _, key), t in zip(cases, times, strict=True):
            keep, drop = floors[tuple(key), True], floors[tuple(key), False]
            print(
                f"{label:33s}: {t * 1e3:8.1f} ms  ratio {t / keep:.2f}x floor (kept), {t / drop:.2f}x floor (dropped)"
            )

        # lookups by identity: pick identities spread over the three folders
        picks = records[:: len(records) // FINDS][:FINDS]
        hyper = SimulationHyperparameters(mesh=0.02, modes=2)

        def finds() -> None:
            for record in picks:
                found = resvault.find_simulation_result(
                    component_name=record["component_name"],
                    factory_name=record["factory_name"],
                    component_settings=record["component_settings"],
                    model_parameters=record["model_parameters"],
                    hyperparameters=hyper,
                    simulation_type=record["simulation_type"],
                )
                assert found is not None and found.simulation_id == record["simulation_id"]

        t_find = best(finds) / FINDS
        print(
            f"{f'find by identity (mean of {FINDS})':33s}: {t_find * 1e3:8.3f} ms  ratio "
            f"{t_find / times[0]:.4f}x one full listing"
        )

        # clearing 2,000 results: one folder of 2,000, against listing it
        backup = workdir / "femwell-backup"
        shutil.copytree(root / "femwell", backup)
        t_list_2000 = best(lambda: resvault.list_simulation_results(simulation_type="femwell"))
        t_clear = math.inf
        for _ in range(3):
            start = time.perf_counter()
            cleared = resvault.clear_simulation_results(simulation_type="femwell")
            t_clear = min(t_clear, time.perf_counter() - start)
            assert cleared == TYPES["femwell"], cleared
            shutil.rmtree(root / "femwell")
            shutil.copytree(backup, root / "femwell")
            os.sync()
            resvault.list_simulation_results(simulation_type="femwell")  # warm the copies
        print(
            f"{'clear 2,000 (type femwell)':33s}: {t_clear * 1e3:8.1f} ms  ratio "
            f"{t_clear / t_list_2000:.2f}x listing the same 2,000 "
            f"({(t_clear - t_list_2000) / TYPES['femwell'] * 1e6:.0f} us per removal beyond the listing)"
        )

        # saving into a folder of 2,000 results
        settings = {"radius": 5.0, "gap": 0.2, "width": 0.5}
        wavelengths = [1.5 + k * 1e-4 for k in range(1000)]
        result = SerializedSimulationResult(o1_o2=[math.sin(k * 0.01) for k in range(480)])
        resvault.get_tessaly_name = lambda: "generic"

        def saves() -> None:
            for k in range(SAVES):
                resvault.save_simulation_result(
                    component_name=f"saved_{k}",
                    factory_name="ring",
                    component_settings=settings,
                    model_parameters={},
                    hyperparameters=hyper,
                    simulation_type="sporle",
                    result=result,
                    wavelengths=wavelengths,
                    execution_time_seconds=1.0,
                )

        t_save = best(saves, 3) / SAVES
        print(f"{f'save (mean of {SAVES}, folder of 2,000)':33s}: {t_save * 1e3:8.3f} ms")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
