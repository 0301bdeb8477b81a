"""Conversion between the caller's arrays (NumPy or any DLPack producer, any float dtype) and the float32
C-contiguous arrays the module takes, and back from the module's DLPack results to the caller's kind."""

from __future__ import annotations

import importlib
from typing import Any, Callable, Optional

import numpy as np

FLOAT32_MAX = float(np.finfo(np.float32).max)

# DLPack device types whose memory NumPy can read.
_HOST_DEVICE_TYPES = {1, 3}  # kDLCPU, kDLCUDAHost


def _is_host_dlpack(value: Any) -> bool:
    device = getattr(value, "__dlpack_device__", None)
    if device is None:
        return False
    try:
        return int(device()[0]) in _HOST_DEVICE_TYPES
    except Exception:
        return False


def to_numpy(value: Any, name: str) -> np.ndarray:
    """`value` as a NumPy array (without a copy where NumPy or DLPack allows)."""
    if isinstance(value, np.ndarray):
        return value
    if hasattr(value, "__dlpack__"):
        if not _is_host_dlpack(value):
            raise TypeError(f"{name}: the array lies on a device NumPy cannot read; pass a host (CPU) array")
        return np.from_dlpack(value)
    try:
        return np.asarray(value)
    except Exception as error:
        raise TypeError(f"{name}: cannot be read as an array ({error})") from error


def float32_rows(value: Any, name: str, columns: tuple[int, ...] = (3,), finite: bool = True) -> np.ndarray:
    """`value` as a C-contiguous float32 array of shape (N, *columns).

    Any real float or integer dtype is accepted; values outside float32's range (or not finite, if `finite`)
    raise ValueError rather than turning into infinities."""
    array = to_numpy(value, name)
    if array.dtype.kind not in "fiu":
        raise TypeError(f"{name}: expected a real float or integer array, got dtype {array.dtype}")
    if array.ndim != 1 + len(columns) or tuple(array.shape[1:]) != columns:
        wanted = ", ".join(["N"] + [str(c) for c in columns])
        raise ValueError(f"{name}: expected shape ({wanted}), got {tuple(array.shape)}")
    if finite and array.size:
        if array.dtype.kind == "f" and not np.isfinite(array).all():
            raise ValueError(f"{name}: contains values that are not finite (NaN or infinity)")
        if np.abs(array).max() > FLOAT32_MAX:
            raise ValueError(f"{name}: contains values outside the float32 range")
    return np.ascontiguousarray(array, dtype=np.float32)


def index_rows(value: Any, name: str, vertex_count: int) -> np.ndarray:
    """`value` as a C-contiguous uint32 (N, 3) array of vertex indices, each below `vertex_count`."""
    array = to_numpy(value, name)
    if array.dtype.kind not in "iu":
        raise TypeError(f"{name}: expected an integer array of vertex indices, got dtype {array.dtype}")
    if array.ndim != 2 or array.shape[1] != 3:
        raise ValueError(f"{name}: expected shape (N, 3), got {tuple(array.shape)}")
    if array.size:
        low, high = int(array.min()), int(array.max())
        if low < 0 or high >= vertex_count:
            raise ValueError(f"{name}: indices must lie in [0, {vertex_count}), found {low if low < 0 else high}")
    return np.ascontiguousarray(array, dtype=np.uint32)


def result_converter(queries: Any) -> Callable[[Any], Any]:
    """A function that turns a module result (a DLPack array) into the kind of array `queries` is: NumPy for
    NumPy arrays and plain sequences, otherwise the caller's framework through its `from_dlpack`."""
    if isinstance(queries, np.ndarray) or not hasattr(queries, "__dlpack__"):
        return np.from_dlpack
    importer = _framework_importer(queries)
    if importer is None:
        return np.from_dlpack
    return importer


def _framework_importer(array: Any) -> Optional[Callable[[Any], Any]]:
    namespace = getattr(array, "__array_namespace__", None)
    if namespace is not None:
        try:
            importer = getattr(namespace(), "from_dlpack", None)
            if importer is not None:
                return importer
        except Exception:
            pass
    package = type(array).__module__.split(".")[0]
    try:
        return getattr(importlib.import_module(package), "from_dlpack", None)
    except ImportError:
        return None
