"""Register the demo project's cells, build them into GDS and schema files while a local
editor peer hears the reload messages, keep the cell library in its cache file and prune
one cell from it, then store a simulation result of the ring filter.

Run with `make demo`, or from the repository root after `make dev`:
    PYTHONPATH=build/dev/stage .venv/bin/python examples/demo/run.py
"""

import contextlib
import logging
import os
import sys
from pathlib import Path

PROJECT = Path(__file__).resolve().parent
os.environ.setdefault("VTX_PROJECT_DIR", str(PROJECT))
# The project's fabkit package (demo_fabkit, named in pyproject.toml) sits beside
# this script; an installed project would have its fabkit on the path already.
if str(PROJECT) not in sys.path:
    sys.path.insert(0, str(PROJECT))

from vantorix import settings  # noqa: E402
from vantorix.core import build, celdex  # noqa: E402
from vantorix.core import database as db  # noqa: E402
from vantorix.core import tessaly as fabkits  # noqa: E402


def main() -> int:
    # the registration's summary lines are logged at info level
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s", stream=sys.stdout)

    tessaly = fabkits.get_tessaly()
    print(
        f"registering the cells of {settings.get_project_name()!r} on the fabkit {tessaly.name!r} "
        f"(the package {settings.get_tessaly_name()}: the library's generic process under a name of its own)"
    )
    added, removed = fabkits.register_cells()
    print(
        f"registered: {len(added)} added or updated, {len(removed)} removed (status UNKNOWN until built; "
        "base_tessaly: a cell of the fabkit, tessaly: one of the project)"
    )
    records = db.get_all_factories()
    for record in records.values():
        print(f"  {record.name:<14} {record.status:<8} {record.tessaly_type:<13} {record.source}")
    print(f"fabkit {tessaly.name!r}: {len(tessaly.cells)} cells")

    # the project's own cells (the fabkit's are built on demand)
    names = [r.name for r in records.values() if r.tessaly_type == "tessaly" and r.status != "ERROR"]
    celdex.load_celdex()
    # one reload per built cell, then one for the factory list
    with editor_peer(expected=len(names) + 1):
        build.build_by_names(*names)
    for name, record in db.get_factories_by_name(*names).items():
        print(f"  {name:<14} {record.status}")
    root = PROJECT.parent.parent
    for path in sorted(settings.get_gds_dir().glob("*.gds")):
        print(f"gds    {path.relative_to(root)}")
    for path in sorted((settings.get_build_dir() / "schemas").glob("*.json")):
        print(f"schema {path.relative_to(root)} ({len(path.read_bytes())} bytes)")

    netlists()
    import_spice()
    compare_with_schematic(tessaly, "filtered_mzi")
    view_in_3d(tessaly, "ring_filter")
    prune_cache("ring_filter")
    store_simulation("ring_filter", {"radius": 10.0, "gap": 0.2})
    return 0


@contextlib.contextmanager
def editor_peer(expected: int):
    """A websocket peer standing for the editor; prints what it received."""
    import threading

    from websockets.sync.server import serve

    from vantorix.core import communication

    logging.getLogger("websockets").setLevel(logging.WARNING)
    received: list[str] = []

    def handler(connection) -> None:
        for text in connection:
            received.append(text)

    with serve(handler, "127.0.0.1", 0) as server:
        threading.Thread(target=server.serve_forever, daemon=True).start()
        communication.set_ws_port(server.socket.getsockname()[1])
        print(f"editor peer on port {communication.get_ws_port()}, alive: {communication.ping_server()}")
        yield
        for _ in range(100):
            if len(received) >= expected:
                break
            threading.Event().wait(0.02)
        server.shutdown()
    for text in received:
        # a 3D scene is long: its start says what it is
        print(f"  editor received {text if len(text) < 400 else text[:200] + f'... ({len(text)} characters)'}")


def import_spice() -> None:
    """Import the project's SPICE netlist of the interferometer and print its netlists."""
    from vantorix.core import netquill

    source = PROJECT / "demo" / "mzi.sp"
    for name, netlist in netquill.parse_oc_spice(source).items():
        print(f"spice {source.name}: subcircuit {name}, settings {netlist['settings']}")
        for instance, spec in netlist["instances"].items():
            where = netlist["placements"].get(instance, {})
            print(
                f"  {instance:<9} {spec['component']:<9} {spec['settings']} at ({where.get('x')}, "
                f"{where.get('y')}) rotated {where.get('rotation')}"
            )
        for a, b in netlist["connections"].items():
            print(f"  {a} -> {b}")
        for port, target in netlist["ports"].items():
            print(f"  port {port} = {target}")


def netlists() -> None:
    """Write the schematic's netlist schema, freeze a Python cell into a netlist, and
    extract the electrical netlist of a built GDS file."""
    import orjson
    import yaml

    from vantorix.core import freeze, schema, wirepull

    root = PROJECT.parent.parent
    source = PROJECT / "demo" / "filtered_mzi.pic.yml"
    document = schema.wirepull_schema(yaml.safe_load(source.read_text()))
    path = settings.get_build_dir() / "schemas" / "filtered_mzi.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(orjson.dumps(document, option=orjson.OPT_INDENT_2, default=lambda _: None))
    ports = document["definitions"]["instanceport"]["anyOf"][0]["enum"]
    print(f"netlist schema of {source.name}: instance ports {', '.join(ports)} -> {path.relative_to(root)}")

    frozen = freeze.freeze("mzi")
    print(
        f"froze mzi: {len(frozen['instances'])} instances, {len(frozen['connections'])} connections, "
        f"ports {frozen['ports']}"
    )

    gds = settings.get_gds_dir() / "ring_filter.gds"
    netlist = wirepull.wirepull(gds)
    counts = {c.name: sum(1 for _ in c.each_net()) for c in netlist.each_circuit()}
    circuits = ", ".join(f"{name} ({n} net{'s' if n != 1 else ''})" for name, n in counts.items())
    print(f"extracted {gds.relative_to(root)}: {circuits}")
    print("  (a net: shapes that touch on one layer or meet through a via; per cell, its placements included)")


def compare_with_schematic(tessaly, name: str) -> None:
    """Check a schematic cell's layout against its schematic file; write the report database."""
    from vantorix.core import qorra

    root = PROJECT.parent.parent
    ref = PROJECT / "demo" / f"{name}.pic.yml"
    rdb = qorra.run_qorra(tessaly.get_component(name), ref=str(ref))
    path = settings.get_build_dir() / "qorra" / f"{name}.lyrdb"
    path.parent.mkdir(parents=True, exist_ok=True)
    rdb.save(str(path))
    # only the categories with findings: "0 Missing Instances" would read like a failure
    found = ", ".join(f"{c.num_items()} {c.name()}" for c in rdb.each_category() if c.num_items())
    print(f"compared {name} with {ref.name}: {found or 'layout and schematic agree'} -> {path.relative_to(root)}")
    categories = {c.rdb_id(): c.name() for c in rdb.each_category()}
    for item in rdb.each_item():
        texts = [v.string() for v in item.each_value() if v.is_string()]
        markers = sum(1 for v in item.each_value() if v.is_polygon())
        category = categories[item.category_id()]
        print(f"  {texts[0]} ({markers} marker{'s' if markers != 1 else ''}): {FINDINGS.get(category, category)}")


# What each category of the comparison's report says about the layout.
FINDINGS = {
    "Unknown Instances": "the layout places an instance the schematic does not have",
    "Missing Instances": "the schematic has an instance the layout does not place",
    "Unknown Connections or Links": "the layout joins ports that the schematic leaves apart",
    "Missing Connections or Links": "the schematic joins ports that the layout leaves apart",
}


def view_in_3d(tessaly, name: str) -> None:
    """Write a cell's 3D scene (arrays as base64 buffers) to a file, then show it in a local editor peer."""
    import json

    from vantorix.core import spatiora

    component = tessaly.get_component(name)
    scene = spatiora.to_3D_viewer(component, spatiora.Output.LAYER, as_dict=True)
    path = settings.get_build_dir() / "3d" / f"{name}.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(spatiora.numpy_to_buffer_json(scene)))
    layers = ", ".join(group["name"] for group in scene.get("parts", []))
    print(
        f"3D scene of {name}: {layers}; {len(scene.get('instances', []))} outlines "
        f"-> {path.relative_to(PROJECT.parent.parent)}"
    )
    with editor_peer(expected=1):
        spatiora.spatiora(component, spatiora.Output.LAYER)


def prune_cache(factory: str) -> None:
    """Save the cell library, prune one factory's cells (and their users), save and reload."""
    import brelvane as bv

    celdex.save_celdex()
    print(
        f"cell library saved: {len(bv.celdex.tkcells)} cells -> "
        f"{celdex._celdex_path().relative_to(PROJECT.parent.parent)}"
    )
    names = {idx: record.name for idx, record in bv.celdex.tkcells.items()}
    deleted = celdex.clear_cells_from_cache(factory)
    print(f"pruned {factory} with the cells that use it: {', '.join(names.get(i, str(i)) for i in deleted)}")
    celdex.save_celdex()
    celdex.load_celdex()
    print(f"cell library reloaded: {len(bv.celdex.tkcells)} cells")


def store_simulation(name: str, component_settings: dict) -> None:
    """Save a simulation result of one cell, then find it by identity and list it."""
    from vantorix.core import resvault
    from vantorix.models import SerializedSimulationResult, SimulationHyperparameters

    identity = dict(
        component_name=name,
        factory_name=name,
        component_settings=component_settings,
        model_parameters={},
        hyperparameters=SimulationHyperparameters(points=5),
        simulation_type="sporle",
    )
    wavelengths = [1.5 + 0.025 * i for i in range(5)]
    saved = resvault.save_simulation_result(
        **identity,
        result=SerializedSimulationResult(o1_o2=[0.9, 0.5, 0.1, 0.5, 0.9]),
        wavelengths=wavelengths,
        execution_time_seconds=0.01,
    )
    found = resvault.find_simulation_result(**identity)
    listed = resvault.list_simulation_results(component_name=name)
    path = resvault.get_simulation_file_path("sporle", name, saved.simulation_id)
    assert found == saved and saved in listed
    print(
        f"simulation {saved.simulation_id} of {name}: saved, found, {len(listed)} listed "
        f"-> {path.relative_to(PROJECT.parent.parent)}"
    )


if __name__ == "__main__":
    sys.exit(main())
