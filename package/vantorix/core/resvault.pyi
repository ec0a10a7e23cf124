"""Store, find, list and delete simulation results."""

from pathlib import Path
from typing import Any

from vantorix.models import (
    SerializedSimulationResult,
    SimulationHyperparameters,
    SimulationStatus,
    StoredSimulationResult,
)

def get_simulation_file_path(simulation_type: str, component_name: str, simulation_id: str) -> Path:
    """Get the file path for a simulation result.

    The folder of the simulation type is created when missing.

    Args:
        simulation_type: Type of simulation; names the folder.
        component_name: Name of the simulated component.
        simulation_id: ID of the simulation.

    Returns:
        Path of the result file.
    """

def save_simulation_result(
    *,
    component_name: str,
    factory_name: str,
    component_settings: dict[str, Any],
    model_parameters: dict[str, Any],
    hyperparameters: SimulationHyperparameters,
    simulation_type: str,
    result: SerializedSimulationResult,
    wavelengths: list[float],
    execution_time_seconds: float,
    status: SimulationStatus = "success",
    error_message: str = "",
    tessaly_version: str = "",
) -> StoredSimulationResult:
    """Save a simulation result to file.

    Args:
        component_name: Name of the simulated component.
        factory_name: Name of the factory that made the component.
        component_settings: Settings of the component.
        model_parameters: Parameters of the simulation model.
        hyperparameters: Hyperparameters of the simulation.
        simulation_type: Type of simulation (e.g. "sporle", "femwell").
        result: The serialized simulation result.
        wavelengths: Wavelengths of the simulation.
        execution_time_seconds: Time the simulation took, in seconds.
        status: Status of the simulation ("success" or "error").
        error_message: Error message when the simulation failed.
        tessaly_version: Version of the fabkit.

    Returns:
        The stored simulation result.
    """

def load_simulation_result(simulation_id: str) -> StoredSimulationResult | None:
    """Load a simulation result by its ID.

    Args:
        simulation_id: ID of the simulation.

    Returns:
        The stored simulation result, or None if not found.
    """

def find_simulation_result(
    *,
    component_name: str,
    factory_name: str,
    component_settings: dict[str, Any],
    model_parameters: dict[str, Any],
    hyperparameters: SimulationHyperparameters,
    simulation_type: str,
) -> StoredSimulationResult | None:
    """Find a cached simulation result by its identity fields.

    Args:
        component_name: Name of the simulated component.
        factory_name: Name of the factory that made the component.
        component_settings: Settings of the component.
        model_parameters: Parameters of the simulation model.
        hyperparameters: Hyperparameters of the simulation.
        simulation_type: Type of simulation (e.g. "sporle", "femwell").

    Returns:
        The stored simulation result, or None if not found.
    """

def list_simulation_results(
    *,
    component_name: str | None = None,
    factory_name: str | None = None,
    simulation_type: str | None = None,
    tessaly_name: str | None = None,
    status: SimulationStatus | None = None,
) -> list[StoredSimulationResult]:
    """List simulation results with optional filters.

    Results are sorted by simulation date, newest first.

    Args:
        component_name: Only results of this component.
        factory_name: Only results of this factory.
        simulation_type: Only results of this simulation type.
        tessaly_name: Only results made with this fabkit.
        status: Only results with this status.

    Returns:
        List of the matching stored simulation results.
    """

def delete_simulation_result(simulation_id: str) -> bool:
    """Delete a simulation result by its ID.

    Args:
        simulation_id: ID of the simulation.

    Returns:
        True if a file was deleted, False if none was found.
    """

def clear_simulation_results(
    *,
    component_name: str | None = None,
    factory_name: str | None = None,
    simulation_type: str | None = None,
    tessaly_name: str | None = None,
) -> int:
    """Clear simulation results with optional filters.

    Args:
        component_name: Only results of this component.
        factory_name: Only results of this factory.
        simulation_type: Only results of this simulation type.
        tessaly_name: Only results made with this fabkit.

    Returns:
        Number of results deleted.
    """
