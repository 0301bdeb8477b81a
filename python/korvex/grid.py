"""Regular grids of winding numbers: their layout (where the samples lie) and the evaluated field."""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Optional

import numpy as np

from ._arrays import to_numpy

if TYPE_CHECKING:
    import trimesh

    from .loading import PathLike

# More samples than any grid that fits on a disk (4 TiB of float32): beyond it the counts are a mistake.
MAX_SAMPLES = 1 << 40


@dataclass(frozen=True)
class GridLayout:
    """Samples ``origin + spacing * (i, j, k)`` for ``0 <= (i, j, k) < shape``."""

    origin: np.ndarray  # (3,) float64
    spacing: np.ndarray  # (3,) float64
    shape: tuple[int, int, int]

    def __post_init__(self) -> None:
        if math.prod(self.shape) > MAX_SAMPLES:
            raise ValueError(f"a grid of {'x'.join(map(str, self.shape))} samples is more than the largest, "
                             f"{MAX_SAMPLES:.3g} samples")

    @classmethod
    def around(cls, surface_bounds: np.ndarray, padding: float, resolution: Any, spacing: Any,
               cubic: bool = False) -> "GridLayout":
        """A grid over `surface_bounds` grown on every side by `padding` times their largest extent."""
        if not (math.isfinite(padding) and padding >= 0.0):
            raise ValueError(f"padding must be a non-negative number, got {padding}")
        low, high = surface_bounds
        margin = padding * float(np.max(high - low))
        if margin == 0.0:  # a flat or single-point surface still gets a box with volume
            margin = max(padding, 1e-3) * max(float(np.max(np.abs(surface_bounds))), 1.0)
        return cls.within(np.stack([low - margin, high + margin]), resolution, spacing, cubic)

    @classmethod
    def within(cls, bounds: Any, resolution: Any, spacing: Any, cubic: bool = False) -> "GridLayout":
        """A grid from the low to the high corner of `bounds` ((2, 3)), by `resolution` samples per axis or
        at `spacing`. With `cubic`, `resolution` is one number, the samples along the longest side, and the other
        sides get as many samples as the same spacing fits."""
        corners = np.asarray(to_numpy(bounds, "bounds"), dtype=np.float64)
        if corners.shape != (2, 3):
            raise ValueError(f"bounds: expected shape (2, 3), got {corners.shape}")
        if not np.isfinite(corners).all():
            raise ValueError(f"bounds must be finite, got {corners.tolist()}")
        low, high = corners
        if not np.all(high > low):
            raise ValueError(f"bounds: every high corner coordinate must exceed the low one, got {corners.tolist()}")
        if (resolution is None) == (spacing is None):
            raise ValueError("give either resolution or spacing")
        if cubic and resolution is not None:
            spacing = _cubic_spacing(high - low, resolution)
        if spacing is not None:
            steps = _per_axis(spacing, "spacing", float)
            if not all(math.isfinite(s) and s > 0.0 for s in steps):
                raise ValueError(f"spacing must be positive and finite, got {spacing}")
            step = np.array(steps)
            counts = np.floor((high - low) / step * (1 + 1e-12)) + 1
            if counts.max() > MAX_SAMPLES:  # also infinite counts
                raise ValueError(f"spacing {spacing} gives more samples along an axis than the largest grid, "
                                 f"{MAX_SAMPLES:.3g} samples")
            shape = tuple(int(n) for n in counts)
            return cls(low, step, shape)  # type: ignore[arg-type]
        counts = _per_axis(resolution, "resolution", int)
        if not all(n >= 1 for n in counts):
            raise ValueError(f"resolution must be at least 1 along every axis, got {resolution}")
        step = np.where(np.array(counts) > 1, (high - low) / np.maximum(np.array(counts) - 1, 1), high - low)
        return cls(low, step, tuple(counts))  # type: ignore[arg-type]

    @property
    def bounds(self) -> np.ndarray:
        """(2, 3): the first and the last sample."""
        return np.stack([self.origin, self.origin + self.spacing * (np.array(self.shape) - 1)])

    @property
    def size(self) -> int:
        return int(np.prod(self.shape, dtype=np.int64))

    def axis(self, dimension: int, start: int = 0, stop: Optional[int] = None) -> np.ndarray:
        """float32 coordinates of the samples `start:stop` along `dimension`."""
        index = np.arange(start, self.shape[dimension] if stop is None else stop, dtype=np.float64)
        return (self.origin[dimension] + self.spacing[dimension] * index).astype(np.float32)

    def points(self, start: int = 0, stop: Optional[int] = None) -> np.ndarray:
        """(n, 3) float32 samples of the x-layers `start:stop`, in the values' C order."""
        xs, ys, zs = self.axis(0, start, stop), self.axis(1), self.axis(2)
        points = np.empty((len(xs), len(ys), len(zs), 3), np.float32)
        points[..., 0] = xs[:, None, None]
        points[..., 1] = ys[None, :, None]
        points[..., 2] = zs[None, None, :]
        return points.reshape(-1, 3)


def _cubic_spacing(extent: np.ndarray, resolution: Any) -> float:
    """The spacing that puts `resolution` samples along the longest side of `extent`."""
    if np.ndim(resolution) != 0 or int(resolution) != resolution or int(resolution) < 2:
        raise ValueError(f"resolution of a cubic grid: expected one whole number of at least 2 (the samples along "
                         f"the longest side), got {resolution}")
    return float(np.max(extent)) / (int(resolution) - 1)


def _per_axis(value: Any, name: str, kind: type) -> list:
    values = [value] * 3 if np.ndim(value) == 0 else list(np.asarray(value).ravel())
    if len(values) != 3:
        raise ValueError(f"{name}: expected one value or three, got {value}")
    try:
        converted = [kind(v) for v in values]
    except (TypeError, ValueError) as error:
        raise ValueError(f"{name}: expected numbers, got {value}") from error
    if kind is int and any(converted[i] != values[i] for i in range(3)):
        raise ValueError(f"{name}: expected whole numbers, got {value}")
    return converted


class Grid:
    """Winding numbers (or signed distances) sampled on a regular grid.

    Attributes
    ----------
    values : numpy.ndarray or numpy.memmap
        (nx, ny, nz) float32; ``values[i, j, k]`` is the field at ``origin + spacing * (i, j, k)``.
    field : str
        ``"winding_number"`` (1 inside, 0 outside, the surface at 0.5) or ``"sdf"`` (signed distances, negative
        inside, the surface at 0).
    origin : numpy.ndarray
        (3,) the first sample.
    spacing : numpy.ndarray
        (3,) distance between samples along each axis.
    """

    def __init__(self, values: np.ndarray, layout: GridLayout, field: str = "winding_number") -> None:
        self.values = values
        self.field = field
        self.layout = layout
        self.origin = layout.origin
        self.spacing = layout.spacing

    def __repr__(self) -> str:
        return (f"<korvex.Grid shape {self.values.shape}, origin {self.origin.tolist()}, "
                f"spacing {self.spacing.tolist()}>")

    @property
    def shape(self) -> tuple[int, int, int]:
        return self.layout.shape

    @property
    def bounds(self) -> np.ndarray:
        """(2, 3): the first and the last sample."""
        return self.layout.bounds

    def points(self) -> np.ndarray:
        """(nx * ny * nz, 3) float32 sample positions in the order of ``values.reshape(-1)``."""
        return self.layout.points()

    @property
    def surface_level(self) -> float:
        """The field's value on the surface: 0.5 for winding numbers, 0 for signed distances."""
        return 0.0 if self.field == "sdf" else 0.5

    def save_slice(self, path: "PathLike", axis: int = 2, index: Optional[int] = None, level: Optional[float] = None,
                   dpi: int = 100) -> None:
        """Write a picture (any format matplotlib writes, PNG by the suffix ``.png``) of the slice
        ``index`` across `axis` (default the middle one), with the `level` contour (default the surface's)
        drawn in white."""
        from .pictures import save_slice

        save_slice(self, path, axis=axis, index=index, level=self.surface_level if level is None else level, dpi=dpi)

    def isosurface(self, level: Optional[float] = None) -> "trimesh.Trimesh":
        """The surface where the field crosses `level` (marching cubes; default the surface's level, any other
        gives an offset surface of a signed-distance grid), in the grid's coordinates, faces outward."""
        from .isosurface import isosurface

        return isosurface(self, self.surface_level if level is None else level)

    def save_isosurface(self, path: "PathLike", level: Optional[float] = None) -> "trimesh.Trimesh":
        """Write `isosurface(level)` to `path` in any format trimesh writes (chosen by the suffix); returns it."""
        mesh = self.isosurface(level)
        mesh.export(os.fsdecode(path))
        return mesh
