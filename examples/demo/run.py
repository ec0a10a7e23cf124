"""Register the demo project's cells, build them into GDS files, tell a local editor peer
to reload them, then store a simulation result of the ring filter.

Run with `make demo`, or from the repository root after `make dev`:
    PYTHONPATH=build/dev/stage .venv/bin/python examples/demo/run.py
"""

import logging
import os
import sys
from pathlib import Path

PROJECT = Path(__file__).resolve().parent
os.environ.setdefault("VTX_PROJECT_DIR", str(PROJECT))

from vantorix import settings  # noqa: E402
from vantorix.core import database as db  # noqa: E402
from vantorix.core import tessaly as fabkits  # noqa: E402


def main() -> int:
    # the registration's summary lines are logged at info level
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s", stream=sys.stdout)

    tessaly = fabkits.get_tessaly()
    added, removed = fabkits.register_cells()
    print(f"registered: {len(added)} added or updated, {len(removed)} removed")
    records = db.get_all_factories()
    for record in records.values():
        print(f"  {record.name:<14} {record.status:<8} {record.tessaly_type:<13} {record.source}")
    print(f"fabkit {tessaly.name!r}: {len(tessaly.cells)} cells")

    # the project's own cells (the fabkit's are built on demand)
    names = [r.name for r in records.values() if r.tessaly_type == "tessaly" and r.status != "ERROR"]
    gds_dir = settings.get_gds_dir()
    gds_dir.mkdir(parents=True, exist_ok=True)
    for name in names:
        component = tessaly.get_component(name)
        path = component.write_gds(gds_dir / f"{name}.gds")
        ports = ", ".join(p.name for p in component.ports)
        print(f"built {name}: ports {ports} -> {path.relative_to(PROJECT.parent.parent)}")

    notify_editor(names)
    store_simulation("ring_filter", {"radius": 10.0, "gap": 0.2})
    return 0


def notify_editor(cells: list[str]) -> None:
    """Send a reload message per built cell to a websocket peer standing for the editor."""
    import threading

    from websockets.sync.server import serve

    from vantorix.core import communication
    from vantorix.models import ReloadLayoutMessage

    logging.getLogger("websockets").setLevel(logging.WARNING)
    received: list[str] = []

    def handler(connection) -> None:
        for text in connection:
            received.append(text)

    with serve(handler, "127.0.0.1", 0) as server:
        threading.Thread(target=server.serve_forever, daemon=True).start()
        communication.set_ws_port(server.socket.getsockname()[1])
        print(f"editor peer on port {communication.get_ws_port()}, alive: {communication.ping_server()}")
        for name in cells:
            communication.send_message(ReloadLayoutMessage(cell=name))
        for _ in range(100):
            if len(received) >= len(cells):
                break
            threading.Event().wait(0.02)
        server.shutdown()
    for text in received:
        print(f"  editor received {text}")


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
