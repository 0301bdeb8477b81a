"""Pictures of a grid's slices, drawn with matplotlib."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Optional

import numpy as np

if TYPE_CHECKING:
    from .grid import Grid
    from .loading import PathLike

AXIS_NAMES = "xyz"


def save_slice(grid: "Grid", path: "PathLike", axis: int = 2, index: Optional[int] = None, level: float = 0.5,
               dpi: int = 100) -> None:
    """Write the slice `index` (default the middle) across `axis` of `grid` as a picture: the field in
    colour (viridis, at least the range 0..1) with its `level` contour in white, axes in the grid's units."""
    import matplotlib

    matplotlib.use("Agg", force=False)
    from matplotlib.figure import Figure

    if axis not in (0, 1, 2):
        raise ValueError(f"axis must be 0, 1 or 2, got {axis}")
    count = grid.shape[axis]
    index = count // 2 if index is None else int(index)
    if not 0 <= index < count:
        raise ValueError(f"index must lie in [0, {count}) along axis {axis}, got {index}")
    u, v = [k for k in range(3) if k != axis]
    field = np.asarray(np.take(grid.values, index, axis=axis), dtype=np.float32).T  # rows follow v
    low, high = grid.bounds
    extent = (low[u], high[u], low[v], high[v])

    figure = Figure(figsize=(6.4, 6.4 * _aspect(low, high, u, v) + 0.6), dpi=dpi)
    axes = figure.subplots()
    finite = field[np.isfinite(field)]
    vmin = min(0.0, float(finite.min())) if finite.size else 0.0
    vmax = max(1.0, float(finite.max())) if finite.size else 1.0
    image = axes.imshow(field, origin="lower", extent=extent, cmap="viridis", vmin=vmin, vmax=vmax)
    if finite.size and finite.min() < level < finite.max() and min(field.shape) > 1:
        axes.contour(field, levels=[level], colors="white", linewidths=0.8, origin="lower", extent=extent)
    axes.set_xlabel(AXIS_NAMES[u])
    axes.set_ylabel(AXIS_NAMES[v])
    axes.set_title(f"winding number, {AXIS_NAMES[axis]} = {low[axis] + index * grid.spacing[axis]:.4g}")
    figure.colorbar(image, ax=axes, fraction=0.046, pad=0.04)
    figure.savefig(os.fsdecode(path))


def _aspect(low: np.ndarray, high: np.ndarray, u: int, v: int) -> float:
    width, height = high[u] - low[u], high[v] - low[v]
    return float(np.clip(height / width if width > 0 else 1.0, 0.25, 4.0))
