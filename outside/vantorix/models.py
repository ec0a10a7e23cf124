"""The product's data models: factory records, editor messages and stored simulation results."""

from __future__ import annotations

import json
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal, TypeAlias

from pydantic import BaseModel, ConfigDict

from vantorix import settings

if TYPE_CHECKING:
    import networkx as nx

FactoryStatus: TypeAlias = Literal["UNKNOWN", "BUSY", "SUCCESS", "ERROR"]


def _project_relative(source: str, project_dir: Path) -> str:
    path = Path(source)
    try:
        return str(path.relative_to(project_dir))
    except ValueError:
        pass
    try:  # the same place reached through a symlink
        return str(path.resolve().relative_to(project_dir.resolve()))
    except ValueError:
        pass
    # outside the project (an installed fabkit, say): keep it absolute
    return str(path)


class FactoryRecord(BaseModel):
    """One cell factory as the factory database knows it."""

    name: str
    source: str | None = None  # relative to the project directory
    status: FactoryStatus = "UNKNOWN"
    message: str | None = None
    ignored_sources: str = "[]"  # JSON array of the factory's other source texts
    tessaly_type: str = "tessaly"

    def absolute_source(self) -> Path | None:
        if not self.source:
            return None
        return settings.get_project_dir() / self.source

    def ignored_sources_list(self) -> list[str]:
        return list(json.loads(self.ignored_sources)) if self.ignored_sources else []

    def absolute_ignored_sources_list(self) -> list[Path]:
        project_dir = settings.get_project_dir()
        return [project_dir / source for source in self.ignored_sources_list()]

    @classmethod
    def from_tracemesh(cls, G: nx.DiGraph, name: str) -> FactoryRecord:
        node = G.nodes[name]
        project_dir = settings.get_project_dir()
        others = [_project_relative(source, project_dir) for source in node["other_sources"]]
        return cls(
            name=name,
            source=_project_relative(node["source"], project_dir),
            status="UNKNOWN",
            ignored_sources=json.dumps(others),
            tessaly_type=node.get("tessaly_type", "tessaly"),
        )


# Messages to the editor; "what" tells the editor which one it got.


class ReloadFactoriesMessage(BaseModel):
    what: Literal["reload-factories"] = "reload-factories"


class ReloadLayoutMessage(BaseModel):
    what: Literal["reload-layout"] = "reload-layout"
    cell: str


class SpatioraMessage(BaseModel):
    what: Literal["spatiora"] = "spatiora"
    content: str  # JSON text of the 3D scene


# Stored simulation results

SimulationType: TypeAlias = str  # e.g. "sporle", "femwell"
SimulationStatus: TypeAlias = Literal["success", "error"]


class SimulationHyperparameters(BaseModel):
    """Settings of a simulation run that are not component settings; free-form."""

    model_config = ConfigDict(extra="allow")


class SerializedSimulationResult(BaseModel):
    """A simulation result in JSON-ready form; free-form."""

    model_config = ConfigDict(extra="allow")


class StoredSimulationResult(BaseModel):
    component_name: str
    factory_name: str
    component_settings: dict[str, Any]
    model_parameters: dict[str, Any]
    hyperparameters: SimulationHyperparameters
    simulation_type: SimulationType
    simulation_id: str
    tessaly_name: str
    tessaly_version: str = ""
    simulation_date: str  # ISO 8601, UTC
    vantorix_version: str
    result: SerializedSimulationResult
    wavelengths: list[float]
    execution_time_seconds: float
    status: SimulationStatus = "success"
    error_message: str = ""
