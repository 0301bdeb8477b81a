"""Winding numbers right next to the surface: thin parts, long thin triangles, queries a few ulps from a face
and real meshes at 1e-7 to 1e-5 of their size from it, for brute_force and compute at several betas, against
the float64 reference. A triangle contributes 0 only at a query exactly on it, so a query one float step
inside a closed surface is inside (1), one step outside is outside (0), and one on a face is 0.5."""

import math

import numpy as np
import pytest

import winding_reference
from conftest import real_mesh
from korvex_module import KorvexEngine

BETAS = [1.5, 2.0, 3.0, 1e6]  # 1e6: no node is far enough to be approximated


def box(low, high):
    """The 12 outward counter-clockwise triangles (12, 3, 3) of the box [low, high]."""
    corners = np.array([[high[i] if (k >> i) & 1 else low[i] for i in range(3)] for k in range(8)], np.float32)
    quads = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    return np.array([corners[list(t)] for a, b, c, d in quads for t in ((a, b, c), (a, c, d))], np.float32)


def cylinder(radius, height, segments=64):
    """A closed cylinder around the z axis from 0 to height, outward (2·segments·2 triangles)."""
    angles = 2 * math.pi * np.arange(segments + 1) / segments
    ring = np.stack([radius * np.cos(angles), radius * np.sin(angles), np.zeros_like(angles)], 1)
    bottom, top = ring, ring + [0.0, 0.0, height]
    triangles = []
    for k in range(segments):
        triangles += [(bottom[k], bottom[k + 1], top[k + 1]), (bottom[k], top[k + 1], top[k]),
                      ((0, 0, 0), bottom[k + 1], bottom[k]), ((0, 0, height), top[k], top[k + 1])]
    return np.array(triangles, np.float32)


def stripped_cube(strips=1000):
    """The unit cube [0, 1]³ with its top face cut into `strips` strips of 1 x 1/strips (two triangles each)."""
    triangles = [t for t in box((0, 0, 0), (1, 1, 1)) if not np.all(t[:, 2] == 1.0)]
    edges = np.linspace(0.0, 1.0, strips + 1, dtype=np.float32)
    for x0, x1 in zip(edges[:-1], edges[1:]):
        a, b, c, d = (x0, 0, 1), (x1, 0, 1), (x1, 1, 1), (x0, 1, 1)
        triangles += [np.array((a, b, c), np.float32), np.array((a, c, d), np.float32)]
    return np.array(triangles, np.float32)


def ulps_from(values, ulps):
    """values moved by `ulps` float32 steps towards +inf (negative: towards -inf)."""
    out = np.asarray(values, np.float32).copy()
    for _ in range(abs(ulps)):
        out = np.nextafter(out, np.float32(np.inf if ulps > 0 else -np.inf))
    return out


def generated_case(name):
    """(triangles, queries, expected winding numbers) of a generated fixture."""
    rng = np.random.default_rng(7)
    if name == "thin box at its centre":
        return box((0, 0, 0), (1, 3e-4, 3e-4)), np.array([[0.5, 1.5e-4, 1.5e-4]], np.float32), np.ones(1)
    if name == "thin box along its axis":
        x = rng.uniform(0.01, 0.99, 200)
        y, z = rng.uniform(1e-5, 2.9e-4, (2, 200))
        return box((0, 0, 0), (1, 3e-4, 3e-4)), np.stack([x, y, z], 1).astype(np.float32), np.ones(200)
    if name == "wire of radius 1e-3":
        r = 0.9e-3 * np.sqrt(rng.uniform(0, 1, 625))
        angle = rng.uniform(0, 2 * math.pi, 625)
        queries = np.stack([r * np.cos(angle), r * np.sin(angle), rng.uniform(0.01, 0.99, 625)], 1)
        return cylinder(1e-3, 1.0), queries.astype(np.float32), np.ones(625)
    if name == "1000 strips at depth 3e-4":
        xy = rng.uniform(0.05, 0.95, (200, 2))
        depth = np.where(np.arange(200) % 2 == 0, 1 - 3e-4, 1 + 3e-4)
        queries = np.column_stack([xy, depth]).astype(np.float32)
        return stripped_cube(), queries, (queries[:, 2] < 1).astype(float)
    assert name == "unit cube 1, 2 and 17 ulps from a face"
    xy = rng.uniform(0.05, 0.95, (60, 2)).astype(np.float32)
    rows = []
    for ulps in (-17, -2, -1, 1, 2, 17):
        rows.append(np.column_stack([xy[:10], ulps_from(np.ones(10), ulps)]))
    queries = np.concatenate(rows).astype(np.float32)
    return box((0, 0, 0), (1, 1, 1)), queries, (queries[:, 2] < 1).astype(float)


GENERATED = ["thin box at its centre", "thin box along its axis", "wire of radius 1e-3", "1000 strips at depth 3e-4",
             "unit cube 1, 2 and 17 ulps from a face"]


@pytest.mark.parametrize("name", GENERATED)
def test_thin_parts_and_faces_a_few_ulps_away(name):
    triangles, queries, expected = generated_case(name)
    np.testing.assert_allclose(winding_reference.triangle_winding_numbers(triangles, queries), expected, atol=1e-5)
    engine = KorvexEngine(triangles)
    np.testing.assert_allclose(np.asarray(engine.brute_force(queries)), expected, atol=1e-5, err_msg="brute_force")
    for beta in BETAS:
        np.testing.assert_allclose(np.asarray(engine.compute(queries, beta=beta)), expected, atol=2e-3,
                                   err_msg=f"compute at beta {beta}")


def near_surface_queries(vertices, faces, distance, count, seed):
    """Points at `distance` times the box diagonal from random points of random faces, along their normals,
    alternately inside and outside (float32), with the float64 reference."""
    rng = np.random.default_rng(seed)
    triangles = vertices[faces].astype(np.float64)
    chosen = triangles[rng.integers(0, len(triangles), count)]
    s, t = rng.uniform(0, 1, (2, count))
    s, t = np.where(s + t > 1, 1 - s, s), np.where(s + t > 1, 1 - t, t)
    on = chosen[:, 0] + s[:, None] * (chosen[:, 1] - chosen[:, 0]) + t[:, None] * (chosen[:, 2] - chosen[:, 0])
    normal = np.cross(chosen[:, 1] - chosen[:, 0], chosen[:, 2] - chosen[:, 0])
    normal /= np.linalg.norm(normal, axis=1, keepdims=True)
    diagonal = np.linalg.norm(vertices.max(axis=0) - vertices.min(axis=0))
    side = np.where(np.arange(count) % 2 == 0, -1.0, 1.0)  # inside, outside
    return (on + (side * distance * diagonal)[:, None] * normal).astype(np.float32)


@pytest.mark.parametrize("name", ["bunny00", "camel", "armadillo"])
def test_real_meshes_right_next_to_the_surface(name):
    vertices, faces = real_mesh(name)
    engine = KorvexEngine(vertices, faces)
    soup = vertices[faces]
    for distance in (1e-7, 1e-6, 1e-5):
        queries = near_surface_queries(vertices, faces, distance, 120, seed=int(distance * 1e8))
        expected = winding_reference.triangle_winding_numbers(soup, queries)
        exact = np.asarray(engine.brute_force(queries))
        np.testing.assert_allclose(exact, expected, atol=1e-4, err_msg=f"brute_force at {distance}")
        for beta in BETAS:
            approximate = np.asarray(engine.compute(queries, beta=beta))
            np.testing.assert_array_equal(approximate > 0.5, expected > 0.5, err_msg=f"beta {beta} at {distance}")
            assert np.max(np.abs(approximate - expected)) < 0.05, f"beta {beta} at {distance}"


@pytest.mark.parametrize("where, expected", [("face", 0.5), ("edge", 0.25), ("vertex", 0.125)])
def test_queries_exactly_on_a_closed_surface(where, expected):
    """On a face of the unit cube 0.5, on an edge 1/4, at a corner 1/8: the fraction of directions inside."""
    points = {"face": [[0.25, 0.5, 1.0], [0.0, 0.75, 0.125]], "edge": [[0.25, 0.0, 1.0], [1.0, 1.0, 0.5]],
              "vertex": [[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]]}[where]
    engine = KorvexEngine(stripped_cube(10))
    queries = np.array(points, np.float32)
    np.testing.assert_allclose(np.asarray(engine.brute_force(queries)), expected, atol=1e-6)
    for beta in BETAS:
        np.testing.assert_allclose(np.asarray(engine.compute(queries, beta=beta)), expected, atol=1e-3)
