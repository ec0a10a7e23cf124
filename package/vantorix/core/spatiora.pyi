"""3D viewer."""

from dataclasses import dataclass
from enum import Enum
from inspect import Signature
from typing import Any, Protocol, TypeAlias

import numpy as np
import numpy.typing as npt

__all__ = ["spatiora"]

FORMAT: str
VERSION: str

Point: TypeAlias = tuple[float, float]
Polygon: TypeAlias = list[Point]
Polygons: TypeAlias = list[Polygon]
Instances: TypeAlias = list[Polygon]
PolygonRef: TypeAlias = list[int]
LayerSpec: TypeAlias = tuple[int, int]
LayerMap: TypeAlias = dict[int, LayerSpec]
ReverseLayerMap: TypeAlias = dict[LayerSpec, int]
LayerId: TypeAlias = str
LayerPolygons: TypeAlias = dict[LayerId, PolygonRef]
WebColor: TypeAlias = str
TransMatrix: TypeAlias = tuple[tuple[float, float, float], tuple[float, float, float]]
FlattenedTransMatrices: TypeAlias = npt.NDArray[np.float32]
Position: TypeAlias = tuple[float, float, float]
Quaternion: TypeAlias = tuple[float, float, float, float]

@dataclass
class Cell:
    """A cell of the parsed layout: its outlines per layer and its references."""

    cell_index: int
    name: str
    polygons: LayerPolygons = ...
    references: References = ...

Cells: TypeAlias = list[Cell]

@dataclass
class Reference(Cell):
    """A referenced child cell with its placements inside the parent."""

    trans_count: int = 0
    trans: list[KTrans] = ...

References: TypeAlias = list[Reference]

@dataclass
class ParsedCells:
    """A layout parsed per cell: outlines, layer map and top-cell trees."""

    instances: Instances
    layer_map: LayerMap
    cells: Cells

@dataclass
class ParsedLayers:
    """A layout parsed per layer: outlines, layer map and per top cell the trees by layer."""

    instances: Instances
    layer_map: LayerMap
    layers: list[dict[str, Cell | Reference]]

@dataclass
class TessalyLayer:
    """The 3D properties of one fabkit layer: name, thickness, base height and colour."""

    name: str
    thickness: float
    zmin: float
    color: str

@dataclass
class PartBase:
    """The common fields of every scene node."""

    name: str
    id: str
    version: str = "3"
    loc: tuple[Position, Quaternion] = ...

@dataclass
class Shape:
    """The geometry of a leaf: outline indexes, extrusion height and placements."""

    refs: list[int]
    height: float
    matrices: FlattenedTransMatrices = ...

@dataclass(kw_only=True)
class Part(PartBase):
    """A leaf node of the scene."""

    shape: Shape
    color: str
    renderback: bool = False
    state: tuple[int, int] = (1, 1)
    type: str = "polygon"
    subtype: str = "solid"

@dataclass(kw_only=True)
class Parts(PartBase):
    """A group node of the scene."""

    parts: list[Part | Parts] = ...

@dataclass(kw_only=True)
class ViewerData(Parts):
    """The root of a scene."""

    format: str = "GDS"
    instances: list[npt.NDArray[np.float32]] = ...

class KTrans:
    """Wrapper class for the KLayout transformation providing conversion to a dictionary,
    transformation matrices and transformation multiplication."""

    __signature__: Signature
    trans: Any
    def __init__(self, trans: Any) -> None: ...
    def to_dict(self) -> dict[str, Any]:
        """The placement as mirror flag, angle in degrees and displacement in um."""

    def trans_matrix(self) -> TransMatrix:
        """The placement as a 2x3 affine matrix in um."""

    @staticmethod
    def multiply(parent_trans: KTrans | list[KTrans] | None, trans: KTrans | list[KTrans] | None) -> list[KTrans]:
        """Every parent placement applied after every child placement, grouped by child."""

class Output(Enum):
    """Enumeration for specifying output format types."""

    CELL = 1
    LAYER = 2

class ParseGDS:
    """Parse a layout into de-duplicated outlines and cell trees, and convert it into a 3D scene."""

    __signature__: Signature
    layout: Any
    layers: dict[LayerSpec, TessalyLayer]
    z_scale: float
    curve_tolerance: float | None
    exclude_layers: list[str]
    instances: Instances
    instance_index: int
    instance_mapping: dict[tuple[int, int, int], int]
    parsed_cells: ParsedCells | None
    parsed_layers: ParsedLayers | None
    cell_combined: bool
    layer_combined: bool
    layer_map: LayerMap
    reverse_layer_map: ReverseLayerMap
    cell_index_map: dict[int, Any]
    def __init__(
        self,
        layout: Any,
        layers: dict[LayerSpec, TessalyLayer],
        z_scale: float = 1,
        curve_tolerance: float | None = 0.01,
        exclude_layers: list[str] | None = None,
    ) -> None: ...
    def get_name(self, layer_spec: LayerSpec) -> str:
        """Display name of a layer."""

    def get_zmin(self, layer_spec: LayerSpec) -> float:
        """Base height of a layer."""

    def get_height(self, layer_spec: LayerSpec) -> float:
        """Extrusion height of a layer."""

    def get_color(self, layer_spec: LayerSpec) -> WebColor:
        """Display colour of a layer."""

    def export_cells(self, *, combine: bool = True) -> ParsedCells:
        """Parse every top cell into a cell tree."""

    def export_layers(self, *, combine: bool = True) -> ParsedLayers:
        """Filter the cell trees into one tree per layer."""

    def extract_layers(self) -> None:
        """Rebuild the layer maps from the layout and the layer properties."""

    def extract_dpolygon(self, polygon: Any) -> Polygon:
        """The outer contour of a polygon in um."""

    def parse_cells(self, cell: Any) -> Cell:
        """The tree of one cell."""

    def combine_references(self, output: Output) -> ParsedCells | ParsedLayers | None:
        """Merge the references of each cell and make their placements relative to the top cell."""

    def to_viewer(self, output: Output) -> ViewerData:
        """The scene of the parsed layout."""

    def asdict(self, obj: Any) -> Any:
        """Records as plain mappings, without empty containers."""

    def create_json(self, data: ViewerData) -> str:
        """The scene as indented JSON text."""

def get_layer_properties(layer_stack: Any, layer_views: Any) -> dict[LayerSpec, TessalyLayer]: ...

class _ToViewer(Protocol):
    def __call__(
        self,
        component: Any,
        output: Output = ...,
        layer_views: Any = None,
        layer_stack: Any = None,
        z_scale: float = 1.0,
        curve_tolerance: float | None = 0.01,
        exclude_layers: list[str] | None = None,
        *,
        as_dict: bool = False,
    ) -> ViewerData | dict[str, Any]: ...

# An object that behaves as a function and carries its signature (an enum default
# cannot live in a text signature).
to_3D_viewer: _ToViewer

def numpy_to_buffer_json(value: Any) -> dict[str, Any] | None:
    """Replace every NumPy array in a nesting of mappings and lists by its base64 buffer object."""

def spatiora(
    component: Any,
    output: Output,
    z_scale: float = 1.0,
    curve_tolerance: float | None = 0.01,
    exclude_layers: list[str] | None = None,
) -> None:
    """Show a component in the editor's 3D viewer.

    Args:
        component: Component, or path of a GDS file.
        output: Output.CELL for a scene by cell hierarchy, Output.LAYER for one by layer.
        z_scale: Factor applied to every height and base height.
        curve_tolerance: Tolerance in um of the outline simplification; None keeps outlines as they are.
        exclude_layers: Layer-name patterns left out of the scene.
    """
