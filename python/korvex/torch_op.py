"""The winding number as a differentiable PyTorch operator, `korvex::winding_number`.

The source is one of three kinds, told apart by the arguments given:
  - an oriented point cloud: `points` (N, 3) and `normals` (N, 3), the normals scaled by each point's area;
  - an indexed mesh: `points` (M, 3) vertices and `faces` (F, 3) integer vertex indices;
  - a triangle soup: `points` (F, 3, 3), the corners of each triangle.

The operator is differentiable with respect to the queries (the engine's `gradient`), the points and the normals
(the engine's `vjp`); indices carry no gradient. Tensors cross to the engine by DLPack: float32 C-contiguous
tensors without a copy (others are converted once), results come back as tensors over the engine's own memory.
The engine computes in float32; results and gradients are returned in the dtype of the queries and the points.
Tensors lie on the CPU in the CPU device build and on the GPU in the CUDA build.

`winding_number(...)` builds an engine from the tensors at every call, and again for each product of the
backward pass (the queries' gradient, the points' and normals' VJP): a tree build over the source each time,
about as costly as one `compute` over as many queries as the source has primitives. A `PreparedSource` builds
it once, for every call that passes it and their backward passes; its tensors must not change while it is in
use (prepare again after an optimiser step).
"""

from __future__ import annotations

import itertools
import weakref
from typing import Optional

try:
    import torch
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError("korvex.torch_op needs PyTorch: pip install 'korvex[torch]'") from error

from korvex_module import KorvexEngine

from ._engine_output import engine_lines_hidden

__all__ = ["PreparedSource", "winding_number"]

NO_PREPARED_ENGINE = -1


class _PreparedEngine:
    """An engine the operator finds by key, held by its PreparedSource and by the autograd nodes that use it."""

    def __init__(self, engine: KorvexEngine) -> None:
        self.engine = engine


# Entries live while a PreparedSource or a graph that may still run backward holds them.
_prepared_engines: "weakref.WeakValueDictionary[int, _PreparedEngine]" = weakref.WeakValueDictionary()
_prepared_keys = itertools.count()


def _engine_array(tensor: torch.Tensor, dtype: torch.dtype = torch.float32) -> torch.Tensor:
    """The tensor as the engine reads it: detached, of `dtype`, C-contiguous (the same memory when it already is)."""
    return tensor.detach().to(dtype).contiguous()


def _check_source(points: torch.Tensor, normals: Optional[torch.Tensor], faces: Optional[torch.Tensor]) -> None:
    if normals is not None and faces is not None:
        raise ValueError("winding_number: give normals (a point cloud) or faces (a mesh), not both")
    if normals is not None:
        if points.dim() != 2 or points.shape[1] != 3 or tuple(normals.shape) != tuple(points.shape):
            raise ValueError(f"winding_number: a point cloud needs points and normals of one shape (N, 3), got "
                             f"{tuple(points.shape)} and {tuple(normals.shape)}")
    elif faces is not None:
        if points.dim() != 2 or points.shape[1] != 3 or faces.dim() != 2 or faces.shape[1] != 3:
            raise ValueError(f"winding_number: a mesh needs vertices (M, 3) and faces (F, 3), got "
                             f"{tuple(points.shape)} and {tuple(faces.shape)}")
        if faces.dtype.is_floating_point or faces.dtype == torch.bool or faces.dtype.is_complex:
            raise TypeError(f"winding_number: faces must be an integer tensor, got {faces.dtype}")
    elif points.dim() != 3 or tuple(points.shape[1:]) != (3, 3):
        raise ValueError(f"winding_number: a triangle soup needs points of shape (F, 3, 3), got {tuple(points.shape)}"
                         " (give normals for a point cloud, faces for a mesh)")


def _build_engine(points: torch.Tensor, normals: Optional[torch.Tensor], faces: Optional[torch.Tensor]) -> KorvexEngine:
    _check_source(points, normals, faces)
    with engine_lines_hidden():  # the line each build prints is not a training loop's output
        if normals is not None:
            return KorvexEngine(_engine_array(points), _engine_array(normals))
        if faces is not None:
            return KorvexEngine(_engine_array(points), _engine_array(faces, torch.int64))
        return KorvexEngine(_engine_array(points))


def _engine(points: torch.Tensor, normals: Optional[torch.Tensor], faces: Optional[torch.Tensor],
            prepared: int) -> KorvexEngine:
    if prepared == NO_PREPARED_ENGINE:
        return _build_engine(points, normals, faces)
    try:
        return _prepared_engines[prepared].engine
    except KeyError:
        raise RuntimeError("winding_number: the prepared source was released") from None


def _queries(queries: torch.Tensor) -> torch.Tensor:
    if queries.dim() != 2 or queries.shape[1] != 3:
        raise ValueError(f"winding_number: queries must have shape (Q, 3), got {tuple(queries.shape)}")
    return _engine_array(queries)


def _stream(tensor: torch.Tensor) -> int:
    """The raw handle of the current CUDA stream for a GPU tensor (0, the default stream, on the CPU)."""
    return torch.cuda.current_stream(tensor.device).cuda_stream if tensor.is_cuda else 0


def _tensor(result, like: torch.Tensor, shape) -> torch.Tensor:
    """An engine result (DLPack) as a tensor of `like`'s dtype and the given shape."""
    return torch.from_dlpack(result).reshape(shape).to(like.dtype)


@torch.library.custom_op("korvex::winding_number", mutates_args=())
def _winding_number(queries: torch.Tensor, points: torch.Tensor, normals: Optional[torch.Tensor],
                    faces: Optional[torch.Tensor], beta: float, epsilon: float, prepared: int) -> torch.Tensor:
    engine = _engine(points, normals, faces, prepared)
    values = engine.compute(_queries(queries), beta=beta, epsilon=epsilon, stream=_stream(queries))
    return _tensor(values, queries, (queries.shape[0],))


@torch.library.custom_op("korvex::winding_number_gradient", mutates_args=())
def _winding_number_gradient(queries: torch.Tensor, points: torch.Tensor, normals: Optional[torch.Tensor],
                             faces: Optional[torch.Tensor], beta: float, epsilon: float,
                             prepared: int) -> torch.Tensor:
    """dw/dq at each query, (Q, 3)."""
    engine = _engine(points, normals, faces, prepared)
    gradient = engine.gradient(_queries(queries), beta=beta, epsilon=epsilon, stream=_stream(queries))
    return _tensor(gradient, queries, tuple(queries.shape))


@torch.library.custom_op("korvex::winding_number_vjp", mutates_args=())
def _winding_number_vjp(queries: torch.Tensor, grad_output: torch.Tensor, points: torch.Tensor,
                        normals: Optional[torch.Tensor], faces: Optional[torch.Tensor], beta: float, epsilon: float,
                        prepared: int) -> tuple[torch.Tensor, torch.Tensor]:
    """(dL/dpoints, dL/dnormals) for dL/dw = grad_output, of the points' and the normals' shapes; for triangles,
    which have no normals, the second is empty, (0, 3)."""
    engine = _engine(points, normals, faces, prepared)
    d_points, d_normals = engine.vjp(_queries(queries), _engine_array(grad_output), beta=beta, epsilon=epsilon,
                                     stream=_stream(queries))
    return _tensor(d_points, points, tuple(points.shape)), _normals_gradient(d_normals, points, normals)


def _normals_gradient(d_normals, points: torch.Tensor, normals: Optional[torch.Tensor]) -> torch.Tensor:
    if normals is None:
        return points.new_zeros((0, 3))
    return _tensor(d_normals, normals, tuple(normals.shape))


@_winding_number.register_fake
def _(queries, points, normals, faces, beta, epsilon, prepared):
    return queries.new_empty((queries.shape[0],))


@_winding_number_gradient.register_fake
def _(queries, points, normals, faces, beta, epsilon, prepared):
    return queries.new_empty(queries.shape)


@_winding_number_vjp.register_fake
def _(queries, grad_output, points, normals, faces, beta, epsilon, prepared):
    d_normals = normals.new_empty(normals.shape) if normals is not None else points.new_empty((0, 3))
    return points.new_empty(points.shape), d_normals


def _setup_context(ctx, inputs, output):
    queries, points, normals, faces, beta, epsilon, prepared = inputs
    ctx.save_for_backward(queries, points, normals, faces)
    ctx.settings = (beta, epsilon, prepared)
    ctx.prepared_engine = _prepared_engines.get(prepared)  # kept alive until the graph is freed


def _backward(ctx, grad_output):
    queries, points, normals, faces = ctx.saved_tensors
    beta, epsilon, prepared = ctx.settings
    needs_queries, needs_points, needs_normals = ctx.needs_input_grad[:3]
    d_queries = d_points = d_normals = None
    if needs_queries:
        gradient = _winding_number_gradient(queries, points, normals, faces, beta, epsilon, prepared)
        d_queries = gradient * grad_output.unsqueeze(1)
    if needs_points or needs_normals:
        d_points, d_normals = _winding_number_vjp(queries, grad_output, points, normals, faces, beta, epsilon,
                                                  prepared)
        d_points = d_points if needs_points else None
        d_normals = d_normals if needs_normals else None
    return d_queries, d_points, d_normals, None, None, None, None


_winding_number.register_autograd(_backward, setup_context=_setup_context)


class PreparedSource:
    """A source (point cloud, mesh or soup) with its engine built once, for many `winding_number` calls.

    Gradients flow to the tensors it was prepared from. The engine holds their values at preparation: prepare
    again once they change (after an optimiser step), and keep them unchanged in place meanwhile."""

    def __init__(self, points: torch.Tensor, normals: Optional[torch.Tensor] = None,
                 faces: Optional[torch.Tensor] = None) -> None:
        self.points, self.normals, self.faces = points, normals, faces
        self.key = next(_prepared_keys)
        self._prepared = _PreparedEngine(_build_engine(points, normals, faces))
        _prepared_engines[self.key] = self._prepared

    @property
    def engine(self) -> KorvexEngine:
        return self._prepared.engine


def winding_number(queries: torch.Tensor, points: Optional[torch.Tensor] = None,
                   normals: Optional[torch.Tensor] = None, faces: Optional[torch.Tensor] = None, *,
                   source: Optional[PreparedSource] = None, beta: float = -1.0,
                   epsilon: float = -1.0) -> torch.Tensor:
    """Winding numbers (Q,) at `queries` (Q, 3) of a point cloud (`points`, `normals`), a mesh (`points`,
    `faces`), a soup (`points` (F, 3, 3)) or a `source` prepared from one of them; differentiable with respect
    to the queries, points and normals. Negative `beta` and `epsilon` select the engine's defaults."""
    if source is not None:
        if points is not None or normals is not None or faces is not None:
            raise ValueError("winding_number: give a prepared source or points (with normals or faces), not both")
        return _winding_number(queries, source.points, source.normals, source.faces, float(beta), float(epsilon),
                               source.key)
    if points is None:
        raise ValueError("winding_number: give points (with normals or faces) or a prepared source")
    _check_source(points, normals, faces)
    return _winding_number(queries, points, normals, faces, float(beta), float(epsilon), NO_PREPARED_ENGINE)
