"""Build the demo project's cells into GDS files, then store a simulation result of the ring filter.

Run from the repository root:
    PYTHONPATH=outside /work/venv/bin/python examples/demo/run.py
"""

import importlib
import os
import pkgutil
import sys
from pathlib import Path

PROJECT = Path(__file__).resolve().parent
os.environ.setdefault("VTX_PROJECT_DIR", str(PROJECT))

import brelvane as bv  # noqa: E402
from vantorix import settings  # noqa: E402


def fabkit(name: str) -> bv.Tessaly:
    generic = {"generic": "brelvane.generic_tech", "gtessaly": "brelvane.gtessaly"}
    if name.lower() in generic:
        return importlib.import_module(generic[name.lower()]).get_generic_tessaly()
    return importlib.import_module(name).TESSALY


def project_cells(package_name: str) -> dict:
    """The cell factories that the project's modules define, by name."""
    package = importlib.import_module(package_name)
    cells = {}
    for info in pkgutil.iter_modules(package.__path__, f"{package_name}."):
        module = importlib.import_module(info.name)
        for name, obj in vars(module).items():
            if bv.celdex.factories.get(name) is obj and obj.__module__ == module.__name__:
                cells[name] = obj
    return cells


def schematic_cells(pics_dir: Path) -> dict:
    """One cell per `*.pic.yml` file, named after the file."""
    cells = {}
    for path in sorted(pics_dir.glob("*.pic.yml")):
        name = path.name.removesuffix(".pic.yml")

        def build(path: Path = path) -> bv.Component:
            return bv.read.from_yaml(path)

        build.__name__ = build.__qualname__ = name
        cells[name] = bv.cell(build)
    return cells


def main() -> int:
    pics_dir = settings.get_pics_dir()
    sys.path.insert(0, str(pics_dir.parent))

    tessaly = fabkit(settings.get_tessaly_name())
    code_cells = project_cells(pics_dir.name)
    yaml_cells = schematic_cells(pics_dir)
    # Put the project's cells into the fabkit, as cell registration does.
    tessaly.cells.update(code_cells)
    tessaly.cells.update(yaml_cells)
    tessaly.activate()
    print(f"fabkit {tessaly.name!r}: {len(tessaly.cells)} cells")

    gds_dir = settings.get_gds_dir()
    gds_dir.mkdir(parents=True, exist_ok=True)
    for name in [*code_cells, *yaml_cells]:
        component = tessaly.get_component(name)
        path = component.write_gds(gds_dir / f"{name}.gds")
        ports = ", ".join(p.name for p in component.ports)
        print(f"built {name}: ports {ports} -> {path.relative_to(PROJECT.parent.parent)}")

    store_simulation("ring_filter", {"radius": 10.0, "gap": 0.2})
    return 0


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
