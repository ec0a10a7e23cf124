from typing import Any

from typing_extensions import disjoint_base

__all__ = ["lazy_import", "lazy_setattr", "unlazy"]

CACHE: dict[str | tuple[str, str], LazyModule | LazyCallable]
SETATTR_CACHE: dict[str, dict[tuple[str, ...], Any]]

@disjoint_base
class LazyModule:
    """A class to lazily import modules."""

    module_name: str
    def __init__(self, module_name: str) -> None:
        """Lazily imported module."""
    def unlazy(self) -> Any: ...
    def __getattr__(self, item: str, /) -> Any: ...

@disjoint_base
class LazyCallable:
    """A class to lazily call a function."""

    module_name: str
    function_name: str
    def __init__(self, module_name: str, function_name: str) -> None:
        """Lazily callable function."""
    def unlazy(self) -> Any: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        """Call the lazily imported function."""

def lazy_import(module_name: str, *callables: str) -> Any:
    """Lazily import a module."""

def lazy_module(module_name: str) -> LazyModule:
    """Lazily import a module."""

def lazy_callable(module_name: str, function_name: str) -> LazyCallable:
    """Lazily import a function."""

def unlazy(obj: Any) -> Any:
    """Get the underlying object of a lazy import."""

def lazy_setattr(module_with_attrs: str, value: Any) -> None:
    """Lazily set an attribute on a LazyModule."""
