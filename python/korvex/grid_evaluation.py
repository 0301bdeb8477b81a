"""Evaluating a grid slab by slab (x-layers at a time) so that the memory held stays within a budget."""

from __future__ import annotations

import mmap
import pathlib
from typing import TYPE_CHECKING, Callable, Optional, Union

import numpy as np
from tqdm.auto import tqdm

from .atomic import replaced_on_success, reserve_space
from .grid import Grid, GridLayout
from .loading import PathLike, as_path

if TYPE_CHECKING:
    from .surface import Surface

DEFAULT_MEMORY_BUDGET = 1 << 30
# Bytes held per sample of a slab: its float32 position (12) and the engine's work on it, measured at about 50
# bytes per query in the CPU build (the float32 result included), with room to spare.
BYTES_PER_SLAB_SAMPLE = 96
# Kept out of the slabs for the engine's fixed working memory (worker stacks, pools), whatever the slab size.
ENGINE_RESERVE = 8 << 20
VALUE_BYTES = 4
# The fields a grid can hold, with the progress bar's name of each.
FIELDS = {"winding_number": "winding numbers", "sdf": "signed distances"}


def slab_layers(layout: GridLayout, memory_budget: int, output_in_memory: bool) -> int:
    """x-layers per slab, or ValueError (before any work) if not even one layer fits the budget."""
    if memory_budget <= 0:
        raise ValueError(f"memory_budget must be positive, got {memory_budget}")
    output_bytes = layout.size * VALUE_BYTES if output_in_memory else 0
    layer_samples = layout.shape[1] * layout.shape[2]
    available = memory_budget - ENGINE_RESERVE - output_bytes
    layers = available // (layer_samples * BYTES_PER_SLAB_SAMPLE) if available > 0 else 0
    if layers < 1:
        shape = "x".join(str(n) for n in layout.shape)
        needed = ENGINE_RESERVE + output_bytes + layer_samples * BYTES_PER_SLAB_SAMPLE
        hint = " (write it to a .npy file with out=... to keep it out of memory)" if output_in_memory else ""
        raise ValueError(f"a {shape} grid needs at least {needed / 2**20:.1f} MiB, more than the memory budget "
                         f"of {memory_budget / 2**20:.1f} MiB{hint}")
    return int(min(layers, layout.shape[0]))


def evaluate_grid(surface: "Surface", layout: GridLayout, memory_budget: Optional[int] = None,
                  out: Union["PathLike", np.ndarray, None] = None, progress: bool = True,
                  beta: Optional[float] = None, exact: Optional[bool] = None, field: str = "winding_number") -> Grid:
    """The winding numbers (or signed distances, `field` "sdf") of `surface` on `layout` (see `Surface.grid`)."""
    if field not in FIELDS:
        raise ValueError(f"field must be one of {', '.join(map(repr, FIELDS))}, got {field!r}")
    budget = DEFAULT_MEMORY_BUDGET if memory_budget is None else int(memory_budget)
    to_file = out is not None and not isinstance(out, np.ndarray)
    layers = slab_layers(layout, budget, output_in_memory=not to_file)
    if beta is not None:
        surface.winding_number(np.zeros((0, 3), np.float32), beta, exact)  # a bad beta fails before the work
    if field == "sdf":
        evaluate: Callable[[np.ndarray], np.ndarray] = surface.signed_distance
    else:
        exact = surface._chosen_exact(exact, beta, layout.size)  # one method for the whole grid, not per slab
        evaluate = lambda points: surface.winding_number(points, beta, exact)  # noqa: E731
    if not to_file:
        values = _array_output(layout, out)
        _fill(evaluate, layout, values, layers, progress, FIELDS[field])
        return Grid(values, layout, field)
    path = _npy_path(out)  # type: ignore[arg-type]
    with replaced_on_success(path) as temporary:  # an existing file stays whole until the grid is complete
        values = _reserved_npy(temporary, layout.shape)
        _fill(evaluate, layout, values, layers, progress, FIELDS[field])
    values.filename = str(path.resolve())  # the mapped file now bears the final name
    return Grid(values, layout, field)


def _fill(evaluate: Callable[[np.ndarray], np.ndarray], layout: GridLayout, values: np.ndarray, layers: int,
          progress: bool, description: str) -> None:
    """Evaluates `layers` x-layers at a time into `values`, writing a memory map's pages back after each slab."""
    layer_samples = layout.shape[1] * layout.shape[2]
    with tqdm(total=layout.size, unit="pt", unit_scale=True, disable=not progress, desc=description) as bar:
        for start in range(0, layout.shape[0], layers):
            stop = min(start + layers, layout.shape[0])
            slab = evaluate(layout.points(start, stop))
            values[start:stop] = slab.reshape(stop - start, layout.shape[1], layout.shape[2])
            del slab
            if isinstance(values, np.memmap):
                _write_back(values, start * layer_samples, stop * layer_samples)
            bar.update((stop - start) * layer_samples)


def _array_output(layout: GridLayout, out: Optional[np.ndarray]) -> np.ndarray:
    if out is None:
        return np.empty(layout.shape, np.float32)
    if out.shape != layout.shape or out.dtype != np.float32 or not out.flags.c_contiguous \
            or not out.flags.writeable:
        raise ValueError(f"out: expected a writeable C-contiguous float32 array of shape {layout.shape}, "
                         f"got {out.dtype} {out.shape}")
    return out


def _npy_path(out: "PathLike") -> pathlib.Path:
    path = as_path(out)
    if path.suffix != ".npy":
        raise ValueError(f"out: expected a .npy file name, got {path}")
    if not path.parent.is_dir():
        raise FileNotFoundError(f"out: no such directory: {path.parent}")
    return path


def _reserved_npy(path: pathlib.Path, shape: tuple[int, int, int]) -> np.memmap:
    """A float32 .npy file at `path` whose space on disk is taken before it is mapped, mapped for writing."""
    header = {"descr": np.lib.format.dtype_to_descr(np.dtype(np.float32)), "fortran_order": False, "shape": shape}
    with open(path, "wb") as file:
        np.lib.format.write_array_header_1_0(file, header)
        file.flush()
        size = file.tell() + int(np.prod(shape, dtype=np.int64)) * VALUE_BYTES
        reserve_space(file, size, f"a {'x'.join(map(str, shape))} grid")
    return np.lib.format.open_memmap(path, mode="r+")


def _write_back(values: np.ndarray, first: int, last: int) -> None:
    """Write the samples [first, last) of a memory-mapped output to its file and drop their pages from
    memory, so that the resident size stays that of one slab."""
    values.flush()  # type: ignore[attr-defined]
    mapping = getattr(values, "_mmap", None)
    if mapping is None or not hasattr(mapping, "madvise"):
        return
    base = getattr(values, "offset", 0) % mmap.ALLOCATIONGRANULARITY  # where the data begins in the mapping
    page = mmap.PAGESIZE
    begin = (base + first * VALUE_BYTES) // page * page
    end = (base + last * VALUE_BYTES) // page * page
    if end > begin:
        mapping.madvise(mmap.MADV_DONTNEED, begin, end - begin)
