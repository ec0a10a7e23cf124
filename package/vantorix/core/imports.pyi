import os
from collections.abc import Iterable
from pathlib import Path
from types import ModuleType

def import_modules(
    *, reload: bool = False, paths: Iterable[str | os.PathLike[str]] = (), from_project: bool = True
) -> tuple[dict[Path, ModuleType], dict[Path, tuple[str, Exception]]]:
    """Import all modules from a given directory.

    Args:
        reload: Whether to execute modules again that are already imported.
        paths: The files to import. If empty, every Python file and schematic
            below the pics directory is imported.
        from_project: Whether to import only files inside the pics directory,
            skipping the ignored ones.

    Returns:
        A mapping from each imported module's resolved file to the module, and a
        mapping from each file that failed to the module name tried and the
        exception raised.
    """

def import_path(path: str | os.PathLike[str], *, reload: bool = False) -> ModuleType:
    """Import a module from a given path.

    The packages above the file are imported first.

    Args:
        path: The Python file, package directory or schematic to import.
        reload: Whether to execute the file again when it is already imported.

    Returns:
        The module of the file itself.
    """

def resolve_modname(path: str | os.PathLike[str]) -> str:
    """Resolve the module name from a given path.

    Args:
        path: The file or package directory.

    Returns:
        The dotted module name that import_path gives the file.
    """

def import_picyml(path: str | os.PathLike[str], module_name: str | None = None, *, reload: bool = False) -> ModuleType:
    """Import a yaml file as a module.

    Args:
        path: The schematic file.
        module_name: The module name; defaults to the file's name followed by
            "_picyml".
        reload: Whether to read the file again when it is already imported.

    Returns:
        The module holding the schematic's cell factory.
    """

def get_cells_from_regex(path: Path) -> list[str]:
    """Find all cells in a python file decorated with @cell using a regex.

    Args:
        path: the path to the python file.
    """

def find_partial_definition(partial_name: str) -> Path | None:
    """Find a partial function definition.

    Args:
        partial_name: Name of the partial function to find.

    Returns:
        Path to the file containing the partial definition, or None if not found.
    """
