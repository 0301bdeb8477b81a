"""The winding number as a PyTorch operator: its gradients with respect to the queries, the points and the
normals against autograd through a dense float64 winding number written in torch, gradcheck and opcheck.

scripts/test.sh runs this module in a lane of its own, with PyTorch installed beside the test environment."""

import math

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import shapes  # noqa: E402
from korvex import torch_op  # noqa: E402

EXACT_BETA = 1e6  # no node of these scenes is ever approximated


def dense_points(queries, points, normals):
    """Winding numbers (Q,) of oriented points, the plain dipole sum (queries kept away from the points)."""
    d = points[None, :, :] - queries[:, None, :]
    r = d.norm(dim=2)
    return ((d * normals[None]).sum(dim=2) / r**3).sum(dim=1) / (4 * math.pi)


def dense_triangles(queries, corners):
    """Winding numbers (Q,) of triangles (F, 3, 3): signed solid angles over 4 pi (Van Oosterom and Strackee)."""
    a, b, c = (corners[None, :, k, :] - queries[:, None, :] for k in range(3))
    la, lb, lc = a.norm(dim=2), b.norm(dim=2), c.norm(dim=2)
    det = (a * torch.cross(b, c, dim=2)).sum(dim=2)
    dot = lambda u, v: (u * v).sum(dim=2)
    denom = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la
    return (torch.atan2(det, denom) / (2 * math.pi)).sum(dim=1)


def upper_part(vertices, faces, height=-0.3):
    return faces[vertices[faces].mean(axis=1)[:, 2] > height]


def open_sources(point_count, subdivisions):
    """{kind: (source tensors as winding_number takes them, dense reference of (queries, *differentiated))}:
    an open cap of a sphere as points, an indexed mesh and a soup, in float64."""
    points, normals = shapes.sphere_points(point_count)
    keep = points[:, 2] > -0.3
    vertices, faces = shapes.icosphere(subdivisions=subdivisions)
    faces = upper_part(vertices, faces)
    vertices_t = torch.tensor(vertices, dtype=torch.float64)
    faces_t = torch.tensor(faces.astype(np.int64))
    return {
        "points": (dict(points=torch.tensor(points[keep], dtype=torch.float64),
                        normals=torch.tensor(normals[keep], dtype=torch.float64)), dense_points),
        "mesh": (dict(points=vertices_t, faces=faces_t), lambda q, v: dense_triangles(q, v[faces_t])),
        "soup": (dict(points=vertices_t[faces_t].clone()), dense_triangles),
    }


def queries_off(count, seed, low=-1.6, high=1.6, clearance=0.05):
    queries = shapes.box_queries(count, low, high, seed=seed)
    queries = queries[np.abs(np.linalg.norm(queries, axis=1) - 1.0) > clearance]
    return torch.tensor(queries, dtype=torch.float64)


def differentiated(source):
    """The source's tensors that carry gradients: points, and normals for a cloud."""
    return [source[name] for name in ("points", "normals") if name in source]


def relative_error(actual, expected):
    return float((actual - expected).norm() / expected.norm())


KINDS = ["points", "mesh", "soup"]
SOURCES = open_sources(3000, subdivisions=3)
QUERIES = queries_off(600, seed=5)


# Gradients with respect to every input at once, against autograd through the dense reference: exact to float32
# rounding without approximation, and within the expansions' accuracy at beta 4.
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("beta, tolerance", [(EXACT_BETA, 1e-4), (4.0, 1e-3)])
def test_gradients_match_dense_autograd(kind, beta, tolerance):
    source, dense = SOURCES[kind]
    source = {name: tensor.clone().requires_grad_(tensor.is_floating_point()) for name, tensor in source.items()}
    inputs = [QUERIES.clone().requires_grad_()] + differentiated(source)
    weights = torch.linspace(-1.0, 2.0, len(QUERIES), dtype=torch.float64)

    w = torch_op.winding_number(inputs[0], beta=beta, **source)
    expected_w = dense(*[tensor.detach() for tensor in inputs])
    assert w.dtype == torch.float64 and w.shape == expected_w.shape
    assert relative_error(w.detach(), expected_w) < tolerance
    actual = torch.autograd.grad((weights * w).sum(), inputs)

    reference_inputs = [tensor.detach().clone().requires_grad_() for tensor in inputs]
    expected = torch.autograd.grad((weights * dense(*reference_inputs)).sum(), reference_inputs)
    for name, got, want in zip(["queries", "points", "normals"], actual, expected):
        assert got.shape == want.shape, name
        assert relative_error(got, want) < tolerance, name


def test_closed_mesh_vertices_get_no_gradient_off_the_surface(sphere_mesh):
    vertices, faces = sphere_mesh
    points = torch.tensor(vertices, dtype=torch.float64, requires_grad=True)
    queries = queries_off(300, seed=2, clearance=0.1)
    w = torch_op.winding_number(queries, points, faces=torch.tensor(faces.astype(np.int64)), beta=EXACT_BETA)
    (gradient,) = torch.autograd.grad(w.sum(), points)
    assert gradient.abs().max() <= 1e-6


# Small cases for gradcheck (float64 inputs, the op computing in float32: finite differences over steps of
# 1e-3, compared within 1e-3 absolute plus 1e-2 relative) and opcheck.
SMALL = open_sources(40, subdivisions=1)
SMALL_QUERIES = queries_off(12, seed=9, clearance=0.3)


@pytest.mark.parametrize("kind", KINDS)
def test_gradcheck(kind):
    source, _ = SMALL[kind]
    names = [name for name in ("points", "normals") if name in source]
    fixed = {name: tensor for name, tensor in source.items() if name not in names}

    def function(queries, *tensors):
        return torch_op.winding_number(queries, beta=EXACT_BETA, **fixed, **dict(zip(names, tensors)))

    inputs = [SMALL_QUERIES.clone().requires_grad_()] + [source[n].clone().requires_grad_() for n in names]
    assert torch.autograd.gradcheck(function, inputs, eps=1e-3, atol=1e-3, rtol=1e-2)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_opcheck(kind, dtype):
    source, _ = SMALL[kind]
    points = source["points"].to(dtype, copy=True).requires_grad_()
    normals = source["normals"].to(dtype, copy=True).requires_grad_() if "normals" in source else None
    args = (SMALL_QUERIES.to(dtype, copy=True).requires_grad_(), points, normals, source.get("faces"), EXACT_BETA, -1.0,
            torch_op.NO_PREPARED_ENGINE)
    torch.library.opcheck(torch.ops.korvex.winding_number.default, args)


@pytest.mark.parametrize("kind", KINDS)
def test_prepared_source_gives_the_same_values_and_gradients(kind):
    source, _ = SMALL[kind]
    results = []
    for prepared in (False, True):
        tensors = {name: tensor.clone().requires_grad_(tensor.is_floating_point()) for name, tensor in source.items()}
        queries = SMALL_QUERIES.clone().requires_grad_()
        if prepared:
            w = torch_op.winding_number(queries, source=torch_op.PreparedSource(**tensors), beta=4.0)
        else:
            w = torch_op.winding_number(queries, beta=4.0, **tensors)
        w.square().sum().backward()
        results.append([w.detach(), queries.grad] + [t.grad for t in differentiated(tensors)])
    for per_call, prepared in zip(*results):
        assert torch.equal(per_call, prepared)


def test_float32_inputs_cross_without_copies():
    source, _ = SMALL["points"]
    points, normals = (source[name].to(torch.float32) for name in ("points", "normals"))
    assert all(torch_op._engine_array(t).data_ptr() == t.data_ptr() for t in (points, normals))
    prepared = torch_op.PreparedSource(points, normals)
    assert torch.equal(torch.from_dlpack(prepared.engine.scaled_normals), normals)
    w = torch_op.winding_number(SMALL_QUERIES.to(torch.float32), source=prepared)
    assert w.dtype == torch.float32 and w.shape == (len(SMALL_QUERIES),)


def test_empty_queries_give_empty_results_and_gradients():
    source, _ = SMALL["points"]
    points = source["points"].clone().requires_grad_()
    queries = torch.zeros((0, 3), dtype=torch.float64, requires_grad=True)
    w = torch_op.winding_number(queries, points, source["normals"])
    assert w.shape == (0,)
    w.sum().backward()
    assert queries.grad.shape == (0, 3) and torch.equal(points.grad, torch.zeros_like(points))


_POINTS = torch.zeros((4, 3))
_FACES = torch.tensor([[0, 1, 2]])
BAD_CALLS = [
    (dict(points=_POINTS, normals=torch.zeros((4, 3)), faces=_FACES), ValueError, "not both"),
    (dict(points=_POINTS, normals=torch.zeros((3, 3))), ValueError, "one shape"),
    (dict(points=_POINTS, faces=torch.zeros((1, 4), dtype=torch.int64)), ValueError, r"faces \(F, 3\)"),
    (dict(points=_POINTS, faces=torch.zeros((1, 3))), TypeError, "integer"),
    (dict(points=_POINTS), ValueError, r"\(F, 3, 3\)"),
    (dict(), ValueError, "give points"),
    (dict(points=torch.eye(3).reshape(1, 3, 3), queries=torch.zeros((2, 2))), ValueError, r"\(Q, 3\)"),
]


@pytest.mark.parametrize("arguments, error, message", BAD_CALLS)
def test_bad_arguments_raise_clear_errors(arguments, error, message):
    arguments = dict(arguments)
    queries = arguments.pop("queries", torch.zeros((2, 3)))
    with pytest.raises(error, match=message):
        torch_op.winding_number(queries, **arguments)


def test_prepared_source_with_points_is_refused():
    prepared = torch_op.PreparedSource(*(SMALL["points"][0][name] for name in ("points", "normals")))
    with pytest.raises(ValueError, match="not both"):
        torch_op.winding_number(SMALL_QUERIES, _POINTS, source=prepared)
