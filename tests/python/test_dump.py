"""The tree dump, byte for byte on fixtures whose every printed number is known exactly, and its structure on
a larger tree."""

import itertools
import re
from fractions import Fraction

import numpy as np
import pytest

from korvex_module import KorvexEngine

HEADER = 'digraph BVH8 {\n  node [fontname="Arial", fontsize=10];\n  rankdir=TB;\n\n'
LEAF_TABLE = '    <TABLE BORDER="0" CELLBORDER="1" CELLSPACING="0" CELLPADDING="4" BGCOLOR="#eaffea">\n'
NODE_TABLE = '    <TABLE BORDER="0" CELLBORDER="1" CELLSPACING="0" CELLPADDING="4" BGCOLOR="#f0faff">\n'
ROW = "        <TD>{:.4f}</TD><TD>{:.4f}</TD><TD>{:.4f}</TD></TR>\n"
PAIR = [[0, 1, 2], [1, 3, 4], [2, 4, 5]]  # stored position of the offset pair {i, j}
OFFSET_PAIRS = [(0, 0), (0, 1), (0, 2), (1, 1), (1, 2), (2, 2)]


# ---- Rounding of the stored records, from exact values.

def to_half(value):
    return float(np.float16(float(value)))


def to_bfloat16(value):
    bits = int(np.array(float(value), np.float32).view(np.uint32))
    assert np.float32(float(value)) == value, "the fixtures keep every value exact in float32"
    bits = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16 << 16
    return float(np.array(bits, np.uint32).view(np.float32))


def moments(positions, normals, center):
    """Exact order 0, 1 and 2 moments (3, 3x3 row-major, 6x3 pairs) of oriented elements about `center`."""
    c = [Fraction(x) for x in center]
    zero = [sum((Fraction(n[k]) for n in normals), Fraction(0)) for k in range(3)]
    first = [sum((Fraction(p[i]) - c[i]) * Fraction(n[k]) for p, n in zip(positions, normals))
             for i in range(3) for k in range(3)]
    second = [sum(Fraction(1, 2) * (Fraction(p[a]) - c[a]) * (Fraction(p[b]) - c[b]) * Fraction(n[k])
                  for p, n in zip(positions, normals)) for a, b in OFFSET_PAIRS for k in range(3)]
    return zero, first, second


def stored(zero, first, second):
    return [to_half(v) for v in zero], [to_half(v) for v in first], [to_bfloat16(v) for v in second]


# ---- The expected text.

def rows(values):
    text = ""
    for r in range(3):
        text += "      <TR>\n" if r else ""
        text += ROW.format(*values[3 * r:3 * r + 3])
    return text


def primitive_text(primitive):
    if len(primitive) == 9:
        return "v0:({:.2f}, {:.2f}, {:.2f}) | v1:({:.2f}, {:.2f}, {:.2f}) | v2:({:.2f}, {:.2f}, {:.2f})".format(
            *primitive)
    return "Pos:({:.2f}, {:.2f}, {:.2f}) | Norm:({:.2f}, {:.2f}, {:.2f})".format(*primitive)


def box_rows(low, high, decimals):
    return tuple(f"{float(v):.{decimals}f}" for v in (*low, *high))


def root_leaf(primitives, center, low, high):
    text = HEADER + "  L0 [shape=none, label=<\n" + LEAF_TABLE
    text += ('      <TR><TD COLSPAN="4" BGCOLOR="#4CAF50"><B><FONT COLOR="white">LEAF 0 (Root Leaf)</FONT></B>'
             "</TD></TR>\n")
    text += '      <TR><TD COLSPAN="4" BGCOLOR="#c8e6c9"><I>CoM: ({:.4f}, {:.4f}, {:.4f})</I></TD></TR>\n'.format(*center)
    text += ('      <TR><TD COLSPAN="4"><FONT POINT-SIZE="9">AABB Min: ({}, {}, {})<BR/>AABB Max: ({}, {}, {})'
             "</FONT></TD></TR>\n").format(*box_rows(low, high, 3))
    for i, primitive in enumerate(primitives):
        text += (f'      <TR><TD>P{i}</TD><TD COLSPAN="3" ALIGN="LEFT"><FONT POINT-SIZE="9">'
                 f"{primitive_text(primitive)}</FONT></TD></TR>\n")
    return text + "    </TABLE>>];\n}\n"


def leaf_block(index, primitives, center, low, high, coefficients):
    zero, first, _ = coefficients
    text = f"  L{index} [shape=none, label=<\n" + LEAF_TABLE
    text += f'      <TR><TD COLSPAN="4" BGCOLOR="#4CAF50"><B><FONT COLOR="white">LEAF {index}</FONT></B></TD></TR>\n'
    text += '      <TR><TD COLSPAN="4" BGCOLOR="#c8e6c9"><I>CoM: ({:.4f}, {:.4f}, {:.4f})</I></TD></TR>\n'.format(*center)
    text += ('      <TR><TD COLSPAN="4"><FONT POINT-SIZE="9" COLOR="#333333">AABB Min: ({}, {}, {}) Max: ({}, {}, {})'
             "</FONT></TD></TR>\n").format(*box_rows(low, high, 2))
    text += ('      <TR><TD BGCOLOR="#c8e6c9"><B>Zero Order</B></TD><TD>{:.4f}</TD><TD>{:.4f}</TD><TD>{:.4f}</TD>'
             "</TR>\n").format(*zero)
    text += '      <TR><TD ROWSPAN="3" BGCOLOR="#c8e6c9"><B>1st Order</B></TD>\n' + rows(first)
    text += '      <TR><TD COLSPAN="4" BGCOLOR="#c8e6c9"><I>Geometry (Max 32 Packets)</I></TD></TR>\n'
    for j, primitive in enumerate(primitives):
        text += (f'      <TR><TD>P{j}</TD><TD COLSPAN="3" ALIGN="LEFT"><FONT POINT-SIZE="8">'
                 f"{primitive_text(primitive)}</FONT></TD></TR>\n")
    return text + "    </TABLE>>];\n"


def node_block(index, center, low, high, coefficients):
    zero, first, second = coefficients
    text = f"  N{index} [shape=none, label=<\n" + NODE_TABLE
    text += f'      <TR><TD COLSPAN="4" BGCOLOR="#2196F3"><B><FONT COLOR="white">NODE {index}</FONT></B></TD></TR>\n'
    text += '      <TR><TD COLSPAN="4" BGCOLOR="#bbdefb"><I>CoM: ({:.4f}, {:.4f}, {:.4f})</I></TD></TR>\n'.format(*center)
    text += ('      <TR><TD COLSPAN="4"><FONT POINT-SIZE="9">AABB Min: ({}, {}, {})<BR/>AABB Max: ({}, {}, {})'
             "</FONT></TD></TR>\n").format(*box_rows(low, high, 3))
    text += ('      <TR><TD BGCOLOR="#bbdefb"><B>Zero Order</B></TD><TD>{:.4f}</TD><TD>{:.4f}</TD><TD>{:.4f}</TD>'
             "</TR>\n").format(*zero)
    text += '      <TR><TD ROWSPAN="3" BGCOLOR="#bbdefb"><B>1st Order</B></TD>\n' + rows(first)
    text += '      <TR><TD COLSPAN="4" BGCOLOR="#bbdefb"><B>2nd Order</B></TD></TR>\n'
    for s in range(3):
        text += f'      <TR><TD ROWSPAN="3">Slice {s}</TD>\n'
        text += rows([second[3 * PAIR[s][r] + k] for r in range(3) for k in range(3)])
    return text + "    </TABLE>>];\n"


def two_leaf_tree(node, leaves):
    """The tree of 33 primitives: node N0 holding clusters 0 and 1 in slots 0 and 1, six empty slots."""
    text = HEADER + node_block(0, *node)
    for slot, leaf in enumerate(leaves):
        text += leaf_block(slot, *leaf)
        text += f'  N0 -> L{slot} [label="{slot}", color="#4CAF50", penwidth=2];\n'
    for e in range(6):
        text += f'  E{e} [label="", shape=point, color=gray];\n'
        text += f"  N0 -> E{e} [style=dotted, color=gray, arrowhead=none];\n"
    return text + "}\n"


# ---- Fixtures. Every value the dump prints is exact in float32, binary16 and bfloat16 (or rounded once from
# an exact value), and no printed zero can carry a negative sign.

def corner_points():
    """32 points: the corners of [-1, 1]^3, four copies each, shuffled, with positive normals. Their Morton
    order is by z, then y, then x, copies in input order."""
    positions, normals = [], []
    for copy, (sz, sy, sx) in itertools.product(range(4), itertools.product((-1, 1), repeat=3)):
        positions.append((sx, sy, sz))
        normals.append((2 + sx + 0.5 * copy, 3 + sy, 4 + sz + 0.25 * copy))
    order = np.random.default_rng(2).permutation(32)
    return [positions[i] for i in order], [normals[i] for i in order]


def morton_sorted_corners(positions, normals):
    order = sorted(range(len(positions)), key=lambda i: positions[i][::-1])
    return [positions[i] for i in order], [normals[i] for i in order]


def centred_triangles(count):
    """Triangles p0, p0 + 3u, -2 p0 - 3u with integer p0, u and p0 x u > 0 componentwise: centroid 0, area
    normal 4.5 p0 x u > 0, and second moments exact through the factor 1/3 of the midpoint rule."""
    found = []
    for p0 in itertools.product(range(-2, 3), repeat=3):
        for u in itertools.product(range(-1, 2), repeat=3):
            if all(c > 0 for c in np.cross(p0, u)):
                p0v, uv = np.array(p0), np.array(u)
                found.append(np.concatenate([p0v, p0v + 3 * uv, -2 * p0v - 3 * uv]).astype(np.float32))
            if len(found) == count:
                return np.array(found)
    raise AssertionError("not enough fixture triangles")


def triangle_moments(triangles):
    """Exact moments about the origin of flat triangles with their centroid at the origin: area normal A, first
    moment 0, second moment A_k * (1/2) * the mean of the midpoint products."""
    zero, second = [Fraction(0)] * 3, [Fraction(0)] * 18
    for t in triangles:
        p = [[Fraction(int(v)) for v in t[3 * k:3 * k + 3]] for k in range(3)]
        e1 = [p[1][i] - p[0][i] for i in range(3)]
        e2 = [p[2][i] - p[0][i] for i in range(3)]
        area = [(e1[1] * e2[2] - e1[2] * e2[1]) / 2, (e1[2] * e2[0] - e1[0] * e2[2]) / 2,
                (e1[0] * e2[1] - e1[1] * e2[0]) / 2]
        mids = [[(p[a][i] + p[b][i]) / 2 for i in range(3)] for a, b in ((0, 1), (1, 2), (0, 2))]
        for k in range(3):
            zero[k] += area[k]
        for q, (a, b) in enumerate(OFFSET_PAIRS):
            mean = sum(m[a] * m[b] for m in mids) / 3
            for k in range(3):
                second[3 * q + k] += area[k] * mean / 2
    return zero, [Fraction(0)] * 9, second


def box(primitives):
    corners = np.asarray(primitives, np.float64).reshape(-1, 3)
    return corners.min(axis=0), corners.max(axis=0)


# ---- Tests.

def test_single_point_and_single_triangle():
    point, normal = (0.5, -1.25, 2.0), (0.1, 0.2, 0.3)
    engine = KorvexEngine(np.array([point], np.float32), np.array([normal], np.float32))
    as_float = [float(np.float32(v)) for v in (*point, *normal)]
    assert engine.dump() == root_leaf([as_float], point, point, point)

    triangle = np.array([[[0.125, -1.0, 2.5], [3.125, -1.0, 2.5], [0.125, 2.0, 2.5]]], np.float32)
    low, high = box(triangle)
    assert KorvexEngine(triangle).dump() == root_leaf([triangle.reshape(9)], (1.125, 0.0, 2.5), low, high)


def test_one_full_cluster():
    positions, normals = corner_points()
    engine = KorvexEngine(np.array(positions, np.float32), np.array(normals, np.float32))
    sorted_positions, sorted_normals = morton_sorted_corners(positions, normals)
    rows_ = [(*p, *n) for p, n in zip(sorted_positions, sorted_normals)]
    assert engine.dump() == root_leaf(rows_, (0, 0, 0), (-1, -1, -1), (1, 1, 1))

    triangles = centred_triangles(32)
    low, high = box(triangles)
    assert KorvexEngine(triangles.reshape(32, 3, 3)).dump() == root_leaf(triangles, (0, 0, 0), low, high)


def test_two_clusters_of_points():
    """Cluster 0: the 32 corners about (0, 0, 0); cluster 1: (33, 33, 33). The node's centre blends them with
    weights 32 and 1: (1, 1, 1)."""
    positions, normals = corner_points()
    far, far_normal = (33, 33, 33), (1.5, 0.5, 2.0)
    engine = KorvexEngine(np.array(positions + [far], np.float32), np.array(normals + [far_normal], np.float32))
    sorted_positions, sorted_normals = morton_sorted_corners(positions, normals)
    leaves = [
        ([(*p, *n) for p, n in zip(sorted_positions, sorted_normals)], (0, 0, 0), (-1, -1, -1), (1, 1, 1),
         stored(*moments(sorted_positions, sorted_normals, (0, 0, 0)))),
        ([(*far, *far_normal)], far, far, far, stored(*moments([far], [far_normal], far))),
    ]
    node = ((1, 1, 1), (-1, -1, -1), far,
            stored(*moments(sorted_positions + [far], sorted_normals + [far_normal], (1, 1, 1))))
    assert engine.dump() == two_leaf_tree(node, leaves)


def test_two_clusters_of_triangles():
    """33 triangles with their centroids at the origin: input order is Morton order, every centre is the
    origin, and the node's moments are the sum of its two leaves' stored moments."""
    triangles = centred_triangles(33)
    engine = KorvexEngine(triangles.reshape(33, 3, 3))
    leaf_moments = [stored(*triangle_moments(triangles[:32])), stored(*triangle_moments(triangles[32:]))]
    leaves = [(triangles[:32], (0, 0, 0), *box(triangles[:32]), leaf_moments[0]),
              (triangles[32:], (0, 0, 0), *box(triangles[32:]), leaf_moments[1])]
    summed = [[a + b for a, b in zip(x, y)] for x, y in zip(*leaf_moments)]
    node = ((0, 0, 0), *box(triangles),
            ([to_half(v) for v in summed[0]], [to_half(v) for v in summed[1]], [to_bfloat16(v) for v in summed[2]]))
    assert engine.dump() == two_leaf_tree(node, leaves)


# ---- A larger tree: structure only.

DEFINITION = re.compile(r'^  ([NLE])(\d+) \[(shape=none, label=<|label="", shape=point, color=gray\];)$')
EDGE = re.compile(r'^  N(\d+) -> ([NLE])(\d+) \[(label="(\d)"|style=dotted)')


def parse(dump):
    """Definitions (kind, index) and edges (parent, kind, index, slot label or None) in output order, and the
    primitive rows of each leaf."""
    definitions, edges, rows, leaf = [], [], {}, None
    for line in dump.splitlines():
        if m := DEFINITION.match(line):
            definitions.append((m[1], int(m[2])))
            leaf = int(m[2]) if m[1] == "L" else None
            if leaf is not None:
                rows[leaf] = []
        elif m := EDGE.match(line):
            edges.append((int(m[1]), m[2], int(m[3]), None if m[5] is None else int(m[5])))
        elif leaf is not None and "<TD>P" in line:
            rows[leaf].append(re.search(r'">(Pos:.*)</FONT>', line)[1])
    return definitions, edges, rows


@pytest.mark.parametrize("count", [33 * 32 + 5, 5000])
def test_larger_tree_structure(count):
    rng = np.random.default_rng(count)
    points = rng.normal(size=(count, 3)).astype(np.float32)
    normals = rng.uniform(0.1, 1.0, size=(count, 3)).astype(np.float32)
    dump = KorvexEngine(points, normals).dump()
    assert dump.startswith(HEADER) and dump.endswith("];\n}\n")
    definitions, edges, rows = parse(dump)
    nodes = [i for kind, i in definitions if kind == "N"]
    leaves = [i for kind, i in definitions if kind == "L"]
    empties = [i for kind, i in definitions if kind == "E"]
    clusters = (count + 31) // 32

    assert nodes == list(range(len(nodes))), "nodes defined once each, breadth-first from N0"
    assert sorted(leaves) == list(range(clusters)), "every leaf cluster defined once"
    assert empties == list(range(len(empties))), "empty slots numbered across the tree in output order"
    assert len(edges) == 8 * len(nodes) == len(nodes) - 1 + clusters + len(empties)

    position = {definition: k for k, definition in enumerate(definitions)}
    for parent in nodes:
        own = [(kind, index, slot) for p, kind, index, slot in edges if p == parent]
        assert len(own) == 8, "one edge per slot"
        labels = [slot for kind, _, slot in own if kind != "E"]
        assert labels == sorted(labels) and len(set(labels)) == len(labels)
        for kind, index, _ in own:
            assert position[("N", parent)] < position[(kind, index)], "children defined after their parent"
    children = [(kind, index) for _, kind, index, _ in edges]
    assert len(children) == len(set(children)) and ("N", 0) not in children, "a tree: one parent each"
    assert [index for kind, index in children if kind == "N"] == nodes[1:], "nodes in breadth-first order"

    for leaf in range(clusters):
        assert len(rows[leaf]) == min(32, count - 32 * leaf)
    expected = sorted("Pos:({:.2f}, {:.2f}, {:.2f}) | Norm:({:.2f}, {:.2f}, {:.2f})".format(*p, *n)
                      for p, n in zip(points.tolist(), normals.tolist()))
    assert sorted(r for leaf in rows.values() for r in leaf) == expected


# ---- A surface stored in a scaled and moved frame: the dump speaks the user's units.

NUMBER = r"(-?\d+\.\d+)"


def labelled(dump, label):
    """The numbers of every line that starts (after spaces) with the table cell of `label`, in output order."""
    found = []
    for line in dump.splitlines():
        if label in line:
            found.append([float(v) for v in re.findall(NUMBER, line.split(label, 1)[1])])
    return found


def test_dump_of_a_placed_surface_is_in_user_units():
    """The two-cluster fixture scaled by 1024 and moved far from the origin (so stored in a frame of its own):
    primitives exactly as given, centres, boxes and moments those of the unit-size dump in the user's units."""
    positions, normals = corner_points()
    positions, normals = positions + [(33, 33, 33)], normals + [(1.5, 0.5, 2.0)]
    scale, offset = 1024.0, np.array([10000.0, -20000.0, 30000.0])
    unit = KorvexEngine(np.array(positions, np.float32), np.array(normals, np.float32)).dump()
    placed_positions = np.array(positions, np.float64) * scale + offset
    placed_normals = np.array(normals, np.float64) * scale**2
    placed = KorvexEngine(placed_positions.astype(np.float32), placed_normals.astype(np.float32)).dump()

    assert re.sub(NUMBER, "#", placed) == re.sub(NUMBER, "#", unit), "same tree, same text apart from the numbers"
    rows_ = sorted(primitive_text((*p, *n)) for p, n in zip(placed_positions, placed_normals))
    assert sorted(re.findall(r'">(Pos:[^<]*)</FONT>', placed)) == rows_, "primitives exactly as given"
    for label, tolerance in (("CoM: (", 0.01), ("AABB Min: (", 16.0)):
        for u, p in zip(labelled(unit, label), labelled(placed, label)):
            np.testing.assert_allclose(p, np.tile(offset, len(u) // 3) + scale * np.array(u), atol=tolerance)
    for u, p in zip(labelled(unit, "<B>Zero Order</B></TD>"), labelled(placed, "<B>Zero Order</B></TD>")):
        np.testing.assert_allclose(p, scale**2 * np.array(u), rtol=2**-10, atol=scale**2 * 1e-4)
