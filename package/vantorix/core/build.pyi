"""Build cells by name into GDS files, with status, schema files and error logs."""

from pathlib import Path

def get_build_dir() -> Path: ...

class ComponentAsDefaultArgError(Exception):
    """Raised when a cell function has a Component instance as a default argument."""

class SelfReferenceError(Exception):
    """Raised when a schematic references itself as an instance."""

def build_by_names(*names: str, with_metadata: bool = True) -> None:
    """Build cells by name into GDS files.

    Args:
        names: Names of the factories to build.
        with_metadata: Whether to write the component library's metadata into
            the GDS files; without it they go into the "no-meta" folder.
    """
