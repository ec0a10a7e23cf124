"""The cell library's cache file, and pruning cells from the library."""

from norvelt import KCLayout

__all__ = ["clear_cells_from_cache"]

def load_celdex() -> KCLayout:
    """Load CELDEX file."""

def save_celdex() -> KCLayout:
    """Save CELDEX file."""

def clear_cells_from_cache(*factory_names: str, remove_unnamed: bool = True) -> list[int]:
    """Clear cells from cache by factory names."""
