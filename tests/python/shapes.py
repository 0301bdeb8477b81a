"""Generated surfaces for the tests: closed outward-oriented meshes, their soups, and oriented point clouds."""

import math

import numpy as np


def icosphere(subdivisions=2, radius=1.0, center=(0.0, 0.0, 0.0)):
    """Vertices (M, 3) float32 and counter-clockwise outward faces (N, 3) uint32 of a sphere."""
    t = (1.0 + math.sqrt(5.0)) / 2.0
    vertices = [(-1, t, 0), (1, t, 0), (-1, -t, 0), (1, -t, 0), (0, -1, t), (0, 1, t),
                (0, -1, -t), (0, 1, -t), (t, 0, -1), (t, 0, 1), (-t, 0, -1), (-t, 0, 1)]
    faces = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4), (11, 10, 2),
             (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9), (4, 9, 5),
             (2, 4, 11), (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    vertices = [np.array(v, np.float64) / np.linalg.norm(v) for v in vertices]
    for _ in range(subdivisions):
        midpoints = {}

        def midpoint(i, j):
            key = (min(i, j), max(i, j))
            if key not in midpoints:
                m = vertices[i] + vertices[j]
                vertices.append(m / np.linalg.norm(m))
                midpoints[key] = len(vertices) - 1
            return midpoints[key]

        refined = []
        for a, b, c in faces:
            ab, bc, ca = midpoint(a, b), midpoint(b, c), midpoint(c, a)
            refined += [(a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca)]
        faces = refined
    positions = np.array(vertices) * radius + np.asarray(center)
    return positions.astype(np.float32), np.array(faces, np.uint32)


def tetrahedron():
    """Vertices (4, 3) float32 and outward faces (4, 3) uint32 of a tetrahedron around the origin."""
    vertices = np.array([(1, 1, 1), (1, -1, -1), (-1, 1, -1), (-1, -1, 1)], np.float32)
    faces = np.array([(0, 1, 2), (0, 3, 1), (0, 2, 3), (1, 3, 2)], np.uint32)
    return vertices, faces


def soup(vertices, faces):
    """The triangles (N, 3, 3) float32 of an indexed mesh."""
    return np.ascontiguousarray(np.asarray(vertices, np.float32)[np.asarray(faces, np.int64)])


def sphere_points(n, radius=1.0):
    """n points spread evenly over a sphere (Fibonacci lattice) with outward normals scaled by the area each
    stands for: positions (n, 3) and scaled normals (n, 3), float32."""
    k = np.arange(n) + 0.5
    polar = np.arccos(1.0 - 2.0 * k / n)
    azimuth = math.pi * (1.0 + math.sqrt(5.0)) * k
    directions = np.stack([np.cos(azimuth) * np.sin(polar), np.sin(azimuth) * np.sin(polar), np.cos(polar)], 1)
    area = 4.0 * math.pi * radius * radius / n
    return (directions * radius).astype(np.float32), (directions * area).astype(np.float32)


def box_queries(n, low, high, seed=0):
    """n query points (n, 3) float32, uniform in the box [low, high]."""
    rng = np.random.default_rng(seed)
    return rng.uniform(low, high, size=(n, 3)).astype(np.float32)
