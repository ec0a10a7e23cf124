"""Type aliases of the component-layout library."""

from __future__ import annotations

from os import PathLike
from pathlib import Path
from typing import Union

PathType = Union[str, Path, "PathLike[str]"]
