"""What an engine says about its surface without a query: KorvexEngine.boundary_edge_count against a count from
first principles (meshes, soups, an STL file, flipped and degenerate faces, fins), and KorvexEngine.tree_statistics
against the figures read from the engine's own dump."""

import re
from collections import Counter, defaultdict

import numpy as np
import pytest

import shapes
from conftest import real_mesh
from korvex_module import KorvexEngine

D = "cpu"


def reference_boundary_edges(triangles):
    """Boundary edges of (N, 3, 3) triangles: corners welded by equal coordinates (-0 as +0), each directed edge
    counted +1 from its lower to its higher vertex and -1 the other way (a collapsed edge not at all); the edges
    whose counts do not cancel."""
    _, ids = np.unique(np.asarray(triangles, np.float64).reshape(-1, 3) + 0.0, axis=0, return_inverse=True)
    net = Counter()
    for a, b, c in ids.reshape(-1, 3).tolist():
        for u, v in ((a, b), (b, c), (c, a)):
            if u != v:
                net[min(u, v), max(u, v)] += 1 if u < v else -1
    return sum(1 for count in net.values() if count != 0)


def flipped(faces, every):
    faces = np.array(faces)
    faces[::every] = faces[::every, ::-1]
    return faces


def cube():
    box = pytest.importorskip("trimesh").creation.box()
    return np.asarray(box.vertices, np.float32), np.asarray(box.faces, np.uint32)


def sphere():
    return shapes.icosphere(subdivisions=3)


def stl_soup(tmp_path):
    """An icosphere written to and read back from a binary STL file: three unshared corners per triangle."""
    trimesh = pytest.importorskip("trimesh")
    path = tmp_path / "sphere.stl"
    trimesh.Trimesh(*sphere(), process=False).export(path)
    return np.asarray(trimesh.load(path, process=False).triangles, np.float32)


SURFACES = {
    "closed sphere": lambda tmp_path: sphere(),
    "sphere from an STL file": stl_soup,
    "sphere, open cap": lambda tmp_path: (sphere()[0], sphere()[1][sphere()[0][sphere()[1]].mean(axis=1)[:, 2] < 0.5]),
    "sphere, every 7th face flipped": lambda tmp_path: (sphere()[0], flipped(sphere()[1], 7)),
    "sphere with a collapsed triangle": lambda tmp_path: (sphere()[0], np.vstack([sphere()[1], [[0, 0, 1]]])),
    "cube": lambda tmp_path: cube(),
    "cube without a face": lambda tmp_path: (cube()[0], cube()[1][:-1]),
    "cube with a flipped face": lambda tmp_path: (cube()[0], flipped(cube()[1], 100)),
    "two faces on one edge, same direction": lambda tmp_path: (np.eye(4, 3, dtype=np.float32) + [[0, 0, 0.5]],
                                                               np.array([[0, 1, 2], [0, 1, 3]], np.uint32)),
    "random soup": lambda tmp_path: np.random.default_rng(3).uniform(-1, 1, (300, 3, 3)).astype(np.float32),
    "camel, every 3rd face flipped": lambda tmp_path: (real_mesh("camel")[0], flipped(real_mesh("camel")[1], 3)),
}


@pytest.mark.parametrize("name", SURFACES)
def test_boundary_edges_are_the_welded_edges_whose_uses_do_not_cancel(name, tmp_path):
    surface = SURFACES[name](tmp_path)
    triangles = surface if isinstance(surface, np.ndarray) else np.ascontiguousarray(surface[0][surface[1]])
    expected = reference_boundary_edges(triangles)
    engines = [KorvexEngine(triangles)] + ([] if isinstance(surface, np.ndarray) else [KorvexEngine(*surface)])
    for engine in engines:
        assert engine.boundary_edge_count == expected, name
        assert engine.boundary_edge_count == expected, name  # counted once, kept


def test_closed_surfaces_have_none_and_empty_surfaces_none(tmp_path):
    assert KorvexEngine(stl_soup(tmp_path)).boundary_edge_count == 0
    assert KorvexEngine(*sphere()).boundary_edge_count == 0
    assert KorvexEngine(np.zeros((0, 3, 3), np.float32)).boundary_edge_count == 0


def test_counting_first_leaves_the_exact_values_as_they_are():
    vertices, faces = real_mesh("elephant")
    open_faces = faces[: len(faces) - 40]
    queries = shapes.box_queries(4000, vertices.min(axis=0), vertices.max(axis=0), seed=9)
    for surface in [(vertices, faces), (vertices, open_faces)]:
        counted = KorvexEngine(*surface)
        assert counted.boundary_edge_count >= 0
        np.testing.assert_array_equal(np.asarray(counted.exact(queries)),
                                      np.asarray(KorvexEngine(*surface).exact(queries)))


def test_point_clouds_have_no_boundary_edges_to_count(point_engine):
    with pytest.raises(RuntimeError, match="^Boundary edges belong to a triangle surface .* holds a point cloud.$"):
        point_engine.boundary_edge_count


# ---- tree figures ----------------------------------------------------------------------------------------------

_EDGE = re.compile(r"^\s*N(\d+) -> ([NL])(\d+)", re.MULTILINE)
_DEFINED = re.compile(r"^\s*([NL])(\d+) \[shape=none", re.MULTILINE)


def figures_of_the_dump(dump):
    """Nodes and leaf clusters as the dump defines them; depth (node levels from the root) and the most children of
    one node from its edges."""
    defined = {"N": set(), "L": set()}
    for kind, index in _DEFINED.findall(dump):
        defined[kind].add(int(index))
    children = defaultdict(list)
    for parent, kind, child in _EDGE.findall(dump):
        children[int(parent)].append((kind, int(child)))
    depth, level = 0, [0] if defined["N"] else []
    while level:
        depth += 1
        level = [child for node in level for kind, child in children[node] if kind == "N"]
    return {"nodes": len(defined["N"]), "leaf_clusters": len(defined["L"]), "depth": depth,
            "max_children": max((len(c) for c in children.values()), default=0)}


def random_soup(n):
    return np.random.default_rng(n).uniform(-1, 1, (n, 3, 3)).astype(np.float32)


TREES = {
    "empty": lambda: KorvexEngine(np.zeros((0, 3, 3), np.float32)),
    "1 triangle": lambda: KorvexEngine(random_soup(1)),
    "32 triangles": lambda: KorvexEngine(random_soup(32)),
    "33 triangles": lambda: KorvexEngine(random_soup(33)),
    "5000 triangles": lambda: KorvexEngine(random_soup(5000)),
    "elephant": lambda: KorvexEngine(*real_mesh("elephant")),
    "2000 points": lambda: KorvexEngine(*shapes.sphere_points(2000)),
    "20 points": lambda: KorvexEngine(*shapes.sphere_points(20)),
}


@pytest.mark.parametrize("name", TREES)
def test_tree_statistics_are_the_dumped_trees(name):
    engine = TREES[name]()
    statistics = engine.tree_statistics
    primitives = statistics.pop("primitives")
    assert statistics == figures_of_the_dump(engine.dump()), name
    assert statistics["leaf_clusters"] == (primitives + 31) // 32, name
    assert statistics["max_children"] <= 8


def test_tree_statistics_count_the_primitives():
    assert [TREES[name]().tree_statistics["primitives"] for name in ("empty", "1 triangle", "33 triangles",
                                                                     "2000 points")] == [0, 1, 33, 2000]


# ---- the members beside exact ----------------------------------------------------------------------------------

@pytest.mark.parametrize("name, signature, returned", [
    ("boundary_edge_count", "@property\ndef boundary_edge_count(self) -> int", "int"),
    ("tree_statistics", "@property\ndef tree_statistics(self) -> dict[str, int]", "dict[str, int]"),
])
def test_read_only_members_after_exact(name, signature, returned, triangle_engine):
    names = list(KorvexEngine.__dict__)
    assert names.index(name) > names.index("exact")
    member = KorvexEngine.__dict__[name]
    assert isinstance(member, property)
    (text, doc, _), = member.fget.__nb_signature__
    assert text == signature
    assert f"Returns\n                -------\n                {returned}\n" in doc
    with pytest.raises(AttributeError):
        setattr(triangle_engine, name, 0)
