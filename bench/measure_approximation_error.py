#!/usr/bin/env python3
"""How far the tree's approximate winding numbers lie from the exact ones: the figures behind
korvex.approximation_error (occupancy's refinement margin), in its two parts.

- The far field: the largest |compute(beta) - brute_force| at several betas. Both sum the same terms of the
  near triangles or points, so this is the error of the expansions alone.
- The triangles' own terms: the largest |brute_force - exact| (the exact method's ray crossings, checked with
  float64 sums where they disagree), the error of the per-triangle solid angle, which the approximation shares.

Surfaces: the real test meshes (closed and with random faces removed), thin closed parts (a needle, a box
1 x 3e-4 x 3e-4; a wire, a cylinder of radius 1e-3 and length 1) and the sphere point cloud. Queries: uniform in
each surface's box grown by 10 %, points of the surface moved by a normal-distributed offset of 1 % of its
extent, and points moved along the face normal by 1e-2 to 1e-5 of the extent (on both sides). Point clouds have
no exact method: their reference is brute force, so only the far field is measured on them.

    python3 bench/measure_approximation_error.py [--queries 10000]
"""

import argparse
import pathlib

import numpy as np
import trimesh

import korvex
from package_surfaces import DATA, unit_mesh, without_random_faces

MESHES = ["elephant", "fandisk", "bunny00", "camel"]
BETAS = [1.0, 1.5, 2.0, 2.3, 3.0, 4.0]
OFFSETS = [1e-2, 1e-3, 1e-4, 1e-5]


def thin_parts():
    needle = trimesh.creation.box((1.0, 3e-4, 3e-4))
    wire = trimesh.creation.cylinder(radius=1e-3, height=1.0, sections=32)
    return [("needle", needle.vertices, needle.faces), ("wire", wire.vertices, wire.faces)]


def triangle_surfaces():
    for name in MESHES:
        vertices, faces = unit_mesh(name)
        yield name, vertices, faces
        yield f"{name} with holes", *without_random_faces(vertices, faces, len(faces) // 50)
    yield from thin_parts()


def queries_near(mesh, count, rng):
    low, high = mesh.bounds
    extent = float(np.max(high - low))
    parts = [rng.uniform(low - 0.1 * extent, high + 0.1 * extent, size=(count, 3))]
    points, faces = trimesh.sample.sample_surface(mesh, count, seed=int(rng.integers(1 << 31)))
    parts.append(points + rng.normal(0.0, 0.01 * extent, size=points.shape))
    for offset in OFFSETS:
        sides = rng.choice([-1.0, 1.0], size=(count, 1))
        parts.append(points + sides * offset * extent * mesh.face_normals[faces])
    return np.vstack(parts).astype(np.float32)


def far_field_errors(surface, queries):
    brute_force = np.from_dlpack(surface.engine.brute_force(queries, epsilon=surface.epsilon or -1.0))
    return np.array([np.abs(surface.winding_number(queries, beta=beta) - brute_force).max() for beta in BETAS])


def triangle_term_error(mesh, surface, queries):
    """The largest |brute_force - exact| where a float64 sum confirms the exact value."""
    import igl

    brute_force = np.from_dlpack(surface.engine.brute_force(queries))
    exact = surface.winding_number(queries, exact=True)
    suspect = np.flatnonzero(np.abs(brute_force - exact) > 1e-4)
    if len(suspect) == 0:
        return float(np.abs(brute_force - exact).max())
    reference = igl.winding_number(np.asarray(mesh.vertices, np.float64), np.asarray(mesh.faces, np.int64),
                                   queries[suspect].astype(np.float64))
    confirmed = np.abs(reference - exact[suspect]) < 1e-4
    print(f"    {int(np.count_nonzero(~confirmed))} queries where the exact method differs from float64 by 1e-4")
    return float(np.abs(brute_force[suspect] - exact[suspect])[confirmed].max(initial=0.0))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--queries", type=int, default=10000, help="queries per set and surface")
    arguments = parser.parse_args()
    rng = np.random.default_rng(1)
    far_field = np.zeros(len(BETAS))
    triangle_terms = 0.0
    print(f"{'surface':<22}" + "".join(f"  beta {beta:<4}" for beta in BETAS) + "  triangle terms")
    for name, vertices, faces in triangle_surfaces():
        mesh = trimesh.Trimesh(vertices, faces, process=False)
        surface = korvex.Surface.from_mesh(vertices, faces)
        queries = queries_near(mesh, arguments.queries, rng)
        errors = far_field_errors(surface, queries)
        terms = triangle_term_error(mesh, surface, queries)
        far_field, triangle_terms = np.maximum(far_field, errors), max(triangle_terms, terms)
        print(f"{name:<22}" + "".join(f"  {error:9.2e}" for error in errors) + f"  {terms:9.2e}", flush=True)
    cloud = DATA.parent / "points_3" / "sphere_20k_normal.xyz"
    surface = korvex.load(cloud)
    points = np.loadtxt(cloud)[:, :3]
    sphere = trimesh.creation.icosphere(4, radius=float(np.linalg.norm(points - points.mean(axis=0), axis=1).mean()))
    sphere.apply_translation(points.mean(axis=0))
    errors = far_field_errors(surface, queries_near(sphere, arguments.queries, rng))
    far_field = np.maximum(far_field, errors)
    print(f"{'sphere_20k_normal':<22}" + "".join(f"  {error:9.2e}" for error in errors))
    print(f"{'largest':<22}" + "".join(f"  {error:9.2e}" for error in far_field) + f"  {triangle_terms:9.2e}")


if __name__ == "__main__":
    main()
