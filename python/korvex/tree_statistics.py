"""Figures of an engine's tree, read from its Graphviz dump."""

from __future__ import annotations

import re
from collections import defaultdict

_EDGE = re.compile(r"^\s*N(\d+) -> ([NL])(\d+)", re.MULTILINE)


def tree_statistics(dump: str) -> dict[str, int]:
    """Counts of a tree dump: ``nodes`` (internal BVH8 nodes), ``leaf_clusters``, ``depth`` (internal levels
    on the longest path from the root, 0 for an empty tree) and ``max_children``."""
    children: dict[int, list[int]] = defaultdict(list)
    nodes: set[int] = set()
    leaves: set[int] = set()
    child_counts: dict[int, int] = defaultdict(int)
    for parent, kind, child in _EDGE.findall(dump):
        nodes.add(int(parent))
        child_counts[int(parent)] += 1
        if kind == "N":
            nodes.add(int(child))
            children[int(parent)].append(int(child))
        else:
            leaves.add(int(child))
    if "NODE 0" in dump:
        nodes.add(0)
    return {
        "nodes": len(nodes),
        "leaf_clusters": len(leaves),
        "depth": _depth(children) if nodes else 0,
        "max_children": max(child_counts.values(), default=0),
    }


def _depth(children: dict[int, list[int]]) -> int:
    depth, level = 0, [0]
    while level:
        depth += 1
        level = [child for node in level for child in children.get(node, ())]
    return depth
