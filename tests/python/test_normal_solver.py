"""solve_normals: the scaled normals of a point cloud from winding-number targets."""

import warnings

import numpy as np
import pytest

import shapes
from korvex_module import KorvexEngine


def ellipsoid_cloud(n, axes=(1.0, 0.6, 0.3), seed=0):
    """n random points on an ellipsoid and their outward unit normals."""
    rng = np.random.default_rng(seed)
    u = rng.normal(size=(n, 3))
    u /= np.linalg.norm(u, axis=1, keepdims=True)
    normals = u / np.asarray(axes)
    return (u * axes).astype(np.float32), normals / np.linalg.norm(normals, axis=1, keepdims=True)


def inside_and_outside(axes, n=200, seed=1):
    """Extra points at half and 1.6 times the ellipsoid's size, with their winding numbers 1 and 0."""
    rng = np.random.default_rng(seed)
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    points = np.concatenate([d * axes * 0.5, d * axes * 1.6]).astype(np.float32)
    return points, np.concatenate([np.ones(n), np.zeros(n)]).astype(np.float32)


@pytest.mark.parametrize("axes, placement", [((1.0, 1.0, 1.0), "unit"), ((1.0, 0.6, 0.3), "unit"),
                                             ((1.0, 0.6, 0.3), "far away")])
def test_solved_normals_point_outward_and_meet_the_targets(axes, placement):
    points, true_normals = ellipsoid_cloud(2000, axes)
    extra, targets = inside_and_outside(np.asarray(axes))
    if placement == "far away":  # a frame that is not the identity
        points, extra = (np.ascontiguousarray(a + 3e3, np.float32) for a in (points, extra))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        engine = KorvexEngine.solve_normals(points, extra, targets)
    report = engine.solver_report
    assert report["converged"] and 0 < report["iterations"] <= 500
    assert report["residual"] < 0.1 * report["initial_residual"]
    solved = np.asarray(engine.scaled_normals)
    cosines = np.einsum("ij,ij->i", solved, true_normals) / np.linalg.norm(solved, axis=1)
    assert np.mean(cosines > 0) > 0.99 and np.median(cosines) > 0.95
    assert np.abs(np.asarray(engine.compute(extra)) - targets).mean() < 0.05
    # The areas sum to about the surface's area (the unit sphere's: 4 pi).
    area = np.linalg.norm(solved, axis=1).sum()
    assert (0.2 if axes[2] < 1 else 0.9) * 4 * np.pi < area < 1.1 * 4 * np.pi


def test_given_targets_at_the_points_and_the_weight_are_used():
    points, normals = shapes.sphere_points(500)
    extra, targets = inside_and_outside(np.ones(3), n=50)
    half = KorvexEngine.solve_normals(points, extra, targets)
    given = KorvexEngine.solve_normals(points, extra, targets, np.full(len(points), 0.5, np.float32), 0.2)
    np.testing.assert_array_equal(np.asarray(half.scaled_normals), np.asarray(given.scaled_normals))
    flipped = KorvexEngine.solve_normals(points, extra, -targets, np.full(len(points), -0.5, np.float32), 5.0)
    cosines = np.einsum("ij,ij->i", np.asarray(flipped.scaled_normals), normals)
    assert np.mean(cosines < 0) > 0.99  # inside out


def test_engines_not_made_by_the_solver_have_no_report(sphere_cloud, sphere_mesh):
    assert KorvexEngine(*sphere_cloud).solver_report is None
    assert KorvexEngine(*sphere_mesh).solver_report is None


def test_an_empty_cloud_solves_to_an_empty_engine():
    engine = KorvexEngine.solve_normals(np.zeros((0, 3), np.float32), np.zeros((2, 3), np.float32),
                                        np.zeros(2, np.float32))
    assert engine.solver_report["converged"] and engine.solver_report["iterations"] == 0
    assert np.asarray(engine.scaled_normals).shape == (0, 3)


@pytest.mark.parametrize("alpha", [-1.0, float("nan"), float("inf")])
def test_unusable_weights_are_refused(alpha):
    points, _ = shapes.sphere_points(50)
    with pytest.raises(RuntimeError) as raised:
        KorvexEngine.solve_normals(points, points[:3], np.zeros(3, np.float32), alpha_extra=alpha)
    assert str(raised.value) == "alpha_extra must be a finite number of at least 0."


def test_a_solve_that_does_not_converge_warns():
    points, _ = ellipsoid_cloud(300, seed=3)
    rng = np.random.default_rng(4)
    extra = rng.uniform(-1, 1, (300, 3)).astype(np.float32)
    targets = rng.uniform(0, 1, 300).astype(np.float32)  # no normals meet random values
    with pytest.warns(RuntimeWarning, match="^solve_normals stopped after 500 iterations without converging"):
        engine = KorvexEngine.solve_normals(points, extra, targets)
    assert not engine.solver_report["converged"] and engine.solver_report["iterations"] == 500
