"""A surface whose winding numbers can be asked for: a mesh, a triangle soup or an oriented point cloud."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Optional, Sequence, Union

import numpy as np
import trimesh

import korvex_module

from . import loading, orientation
from ._arrays import float32_rows, index_rows, result_converter, to_numpy
from .approximation_error import DEFAULT_BETA_POINTS, DEFAULT_BETA_TRIANGLES, refinement_margin
from .point_areas import estimate_point_areas

if TYPE_CHECKING:
    from .grid import Grid

ArrayLike = Any  # NumPy arrays, sequences, or any DLPack producer on the host


# Boundary edges up to which exact occupancy is cheaper than the approximation (whose near clusters cost
# about 1 500 triangle terms per query, against one fan term per boundary edge).
EXACT_BOUNDARY_EDGES = 256


class Surface:
    """A surface built into a `korvex_module.KorvexEngine`.

    Build one with `from_file`, `from_trimesh`, `from_mesh`, `from_soup` or `from_points`. Inputs of any
    real float or integer dtype are accepted and passed to the engine as float32 (values outside float32's
    range, or not finite, raise ValueError); nothing is moved or scaled.

    Attributes
    ----------
    kind : str
        ``"mesh"``, ``"soup"`` or ``"points"``.
    bounds : numpy.ndarray
        (2, 3) float64: the lowest and highest corner of the box around the input.
    triangle_count : int
        Triangles of a mesh or soup (0 for points).
    point_count : int
        Points of a point cloud (0 for triangles).
    engine : korvex_module.KorvexEngine
        The engine, for calls the package does not wrap.
    orientation : korvex.orientation.OrientationReport or None
        For triangles: how the input was oriented (inverted closed pieces, faces that disagree, open and
        non-manifold edges) and what was turned (see `from_mesh`); None for points.
    """

    def __init__(self, engine: korvex_module.KorvexEngine, kind: str, corners: np.ndarray, count: int) -> None:
        self.engine = engine
        self.kind = kind
        self.bounds = np.stack([corners.min(axis=0), corners.max(axis=0)]).astype(np.float64)
        self.triangle_count = count if kind != "points" else 0
        self.point_count = count if kind == "points" else 0
        self.orientation: Optional[orientation.OrientationReport] = None

    def __repr__(self) -> str:
        count = f"{self.point_count} points" if self.kind == "points" else f"{self.triangle_count} triangles"
        return f"<korvex.Surface {self.kind}, {count}, bounds {self.bounds.tolist()}>"

    # ---- construction ------------------------------------------------------------------------------------

    @classmethod
    def from_file(cls, path: loading.PathLike, keep_orientation: bool = False) -> "Surface":
        """Read a surface from a file.

        Parameters
        ----------
        path : str or os.PathLike
            A mesh in any format trimesh reads (a scene's geometries are transformed and merged into one
            mesh), a PLY point cloud, or a text point cloud (``.xyz``, ``.xyzn``, ``.pwn``, ``.pts``) of lines
            "x y z nx ny nz" or "x y z"; a cloud's areas are estimated, and normals too when the file has none
            (see `from_points`).
        keep_orientation : bool, optional
            Keep a mesh's faces as given instead of orienting them (see `from_mesh`).

        Raises
        ------
        FileNotFoundError, PermissionError, IsADirectoryError
            The file is missing or cannot be read.
        ValueError
            The file cannot be parsed, holds no triangles and no points, or its surface has no area
            (placeholder geometry, all vertices in one point).
        """
        return cls.from_trimesh(loading.read_surface(loading.checked_path(path)), keep_orientation)

    @classmethod
    def from_trimesh(cls, mesh: Union[trimesh.Trimesh, trimesh.Scene, trimesh.PointCloud],
                     keep_orientation: bool = False) -> "Surface":
        """A surface from a `trimesh.Trimesh`, a `trimesh.Scene` (merged into one mesh) or a
        `trimesh.PointCloud` (its normals in ``metadata["normals"]`` or a PLY file's nx ny nz; without them
        they are estimated, see `from_points`). Triangles are oriented unless `keep_orientation` (see
        `from_mesh`)."""
        if isinstance(mesh, trimesh.PointCloud):
            return cls.from_points(mesh.vertices, loading.cloud_normals(mesh))
        merged = mesh.to_mesh() if isinstance(mesh, trimesh.Scene) else mesh
        if not isinstance(merged, trimesh.Trimesh):
            raise TypeError(f"expected a trimesh.Trimesh, trimesh.Scene or trimesh.PointCloud, got "
                            f"{type(mesh).__name__}")
        return cls.from_mesh(merged.vertices, merged.faces, keep_orientation)

    @classmethod
    def from_mesh(cls, vertices: ArrayLike, faces: ArrayLike, keep_orientation: bool = False) -> "Surface":
        """A mesh surface from vertices (M, 3) of any real dtype and faces (N, 3) of any integer dtype.

        Faces are counter-clockwise seen from outside. Files often disagree: closed pieces turned inside out,
        faces flipped here and there, soups of unwelded triangles. So, unless `keep_orientation`, vertices with
        equal coordinates are welded and faces turned: to agree with their neighbours across manifold edges,
        each closed piece outward (nested pieces keep their orientation relative to the piece around them, so
        cavities stay cavities), and open or non-manifold pieces as the winding number itself prefers (closest
        to 0 and 1 on both sides of their largest faces). `orientation` reports what was found and done.

        Raises ValueError for an empty mesh, non-finite vertices, indices outside [0, M), or a surface without
        area (every triangle degenerate, all vertices in one point), and TypeError for non-integer faces."""
        vertices = float32_rows(vertices, "vertices")
        faces = index_rows(faces, "faces", len(vertices))
        if len(faces) == 0:
            raise ValueError("the mesh is empty: it has no faces")
        used = vertices[np.unique(faces)]
        faces, report = orientation.orient(vertices, faces, keep=keep_orientation)
        _require_area(used, report, len(faces))
        surface = cls(korvex_module.KorvexEngine(vertices, faces), "mesh", used, len(faces))
        surface.orientation = report
        return surface

    @classmethod
    def from_soup(cls, triangles: ArrayLike, keep_orientation: bool = False) -> "Surface":
        """A triangle-soup surface from triangles (N, 3, 3) of any real dtype (corners counter-clockwise
        seen from outside). Corners with equal coordinates are welded and the faces oriented as in
        `from_mesh`, unless `keep_orientation` (then see `occupancy`'s `absolute` for soups whose orientations
        disagree)."""
        triangles = float32_rows(triangles, "triangles", columns=(3, 3))
        if len(triangles) == 0:
            raise ValueError("the triangle soup is empty: it has no triangles")
        corners = triangles.reshape(-1, 3)
        # Corners welded by their exact coordinates (-0 as +0), as the engine welds them for exact queries.
        ids = orientation.welded_vertex_ids(corners)
        vertices = np.empty((int(ids.max()) + 1, 3), np.float32)
        vertices[ids] = corners
        welded, report = orientation.orient(vertices, ids.reshape(-1, 3), keep=keep_orientation)
        _require_area(corners, report, len(triangles))
        if report.turned_faces:
            triangles = np.ascontiguousarray(vertices[welded])
        surface = cls(korvex_module.KorvexEngine(triangles), "soup", corners, len(triangles))
        surface.orientation = report
        return surface

    @classmethod
    def from_points(cls, points: ArrayLike, normals: Optional[ArrayLike] = None,
                    areas: Union[ArrayLike, float, None] = None, k: int = 16,
                    scaled_normals: bool = False) -> "Surface":
        """A point-cloud surface from points (N, 3) and outward normals (N, 3).

        Parameters
        ----------
        points : array_like
            Positions, any real dtype.
        normals : array_like, optional
            Outward normals, any real dtype, normalised to unit length and scaled by the point's area. If
            omitted, they are estimated from each point's neighbours and oriented outward by the winding
            number (`korvex.orient_points`, about a second for 20 000 points).
        areas : array_like or float, optional
            Area each point stands for ((N,) or one value for all). If omitted, areas are estimated from each
            point's `k` nearest neighbours (`korvex.estimate_point_areas`).
        k : int, optional
            Neighbours for the area estimate (default 16).
        scaled_normals : bool, optional
            If true, `normals` are already area-scaled and are used as they are (`areas` must be omitted).
        """
        points = float32_rows(points, "points")
        if normals is None:
            if scaled_normals:
                raise ValueError("scaled_normals=True needs normals")
            normals = _estimated_normals(points)
        normals = float32_rows(normals, "normals")
        if len(points) != len(normals):
            raise ValueError(f"points and normals differ in length: {len(points)} and {len(normals)}")
        if len(points) == 0:
            raise ValueError("the point cloud is empty")
        if scaled_normals:
            if areas is not None:
                raise ValueError("give areas or scaled_normals=True, not both")
            return cls(korvex_module.KorvexEngine(points, normals), "points", points, len(points))
        lengths = np.linalg.norm(normals.astype(np.float64), axis=1)
        if not np.all(lengths > 0.0):
            raise ValueError(f"{int(np.count_nonzero(lengths <= 0.0))} normals have zero length")
        point_areas = _point_areas(points, areas, k, normals)
        scaled = (normals / lengths[:, None] * point_areas[:, None]).astype(np.float32)
        return cls(korvex_module.KorvexEngine(points, scaled), "points", points, len(points))

    # ---- queries -----------------------------------------------------------------------------------------

    def winding_number(self, queries: ArrayLike, beta: Optional[float] = None, exact: bool = False) -> Any:
        """Winding numbers at query points.

        Parameters
        ----------
        queries : array_like
            (Q, 3) query points, float32 or float64 (or integer), NumPy or any host DLPack array.
        beta : float, optional
            Accuracy of the tree's far-field approximation (larger is more precise and slower); default
            2.3 for triangles, 2.0 for points.
        exact : bool, optional
            Exact winding numbers instead: for triangle surfaces by one ray's signed crossings plus a term over
            the boundary edges (``KorvexEngine.exact``: exact integers on closed meshes, about the cost of the
            approximation), for point clouds by summing every point (cost proportional to Q times N).

        Returns
        -------
        array
            (Q,) float32 winding numbers, of the kind of array `queries` is where its framework imports
            DLPack (NumPy otherwise).
        """
        convert = result_converter(queries)
        return convert(self._evaluate(float32_rows(queries, "queries"), beta, exact))

    def occupancy(self, queries: ArrayLike, threshold: float = 0.5, absolute: bool = False, refine: bool = True,
                  beta: Optional[float] = None) -> Any:
        """Inside/outside answers: winding number > `threshold` (or ``|w| > threshold`` if `absolute`, for
        soups whose triangles disagree in orientation).

        With `refine` (the default) the answers equal the exact classification. Triangle surfaces with at most
        `EXACT_BOUNDARY_EDGES` boundary edges (closed meshes have none) are classified by the engine's exact
        ray-crossing method, which there costs less than the approximation. Otherwise the approximate values
        within a margin of the threshold are evaluated again exactly, at close to the approximate cost; the
        margin is four times the largest error measured at that beta (see `korvex.approximation_error`), and
        below beta 1.5 every query is evaluated exactly.

        Returns
        -------
        array
            (Q,) bool, of the kind of array `queries` is where its framework imports DLPack (NumPy otherwise).
        """
        if not math.isfinite(threshold):
            raise ValueError(f"threshold must be finite, got {threshold}")
        convert = result_converter(queries)
        points = float32_rows(queries, "queries")
        exact_only = refine and self._exact_is_cheap()
        values = np.from_dlpack(self._evaluate(points, beta, exact=exact_only))
        if refine and not exact_only:
            margin = refinement_margin(self._beta(beta))
            measure: np.ndarray = np.abs(values) if absolute else values
            near = np.flatnonzero(np.abs(measure - np.float32(threshold)) <= margin)
            if len(near):
                values = values.copy()
                values[near] = np.from_dlpack(self._evaluate(np.ascontiguousarray(points[near]), beta, exact=True))
        inside = (np.abs(values) if absolute else values) > threshold
        return inside if convert is np.from_dlpack else convert(inside)

    def grid(self, resolution: Union[int, Sequence[int], None] = None,
             bounds: Optional[ArrayLike] = None, padding: float = 0.1,
             spacing: Union[float, Sequence[float], None] = None, memory_budget: Optional[int] = None,
             out: Union[loading.PathLike, np.ndarray, None] = None, progress: bool = True,
             beta: Optional[float] = None, exact: bool = False, cubic: bool = False) -> "Grid":
        """Winding numbers on a regular grid, evaluated in slabs within a memory budget.

        Parameters
        ----------
        resolution : int or sequence of 3 ints, optional
            Samples per axis (one number for all three axes). Give this or `spacing`.
        bounds : array_like, optional
            (2, 3) lowest and highest grid corner; default the surface's bounds grown by `padding`.
        padding : float, optional
            Growth of the default bounds on every side, as a fraction of their largest extent (default 0.1).
        spacing : float or sequence of 3 floats, optional
            Distance between samples (one for all axes, or per axis); the samples start at the low corner and
            cover the bounds.
        memory_budget : int, optional
            Bytes the evaluation may hold: the slab being evaluated and, unless `out` is a file, the output
            array. Default 1 GiB. A grid that cannot fit raises ValueError before any work.
        out : str, os.PathLike or numpy.ndarray, optional
            A ``.npy`` file to write the values to as a memory map (pages are written back slab by slab, so
            the file may exceed the budget), or a float32 array of the grid's shape to fill. The file is written
            under a temporary name beside it, with its space taken first (a full disk raises OSError before any
            work), and replaces a file at that path only when complete.
        progress : bool, optional
            Show a tqdm progress bar over the slabs (default true).
        beta, exact :
            As in `winding_number`.
        cubic : bool, optional
            Cubic voxels from a `resolution`: one number, the samples along the longest side of the bounds; the
            other sides get as many samples as that spacing fits from the low corner (default false: `resolution`
            samples along every side).

        Returns
        -------
        korvex.Grid
        """
        from .grid import GridLayout
        from .grid_evaluation import evaluate_grid

        if bounds is None:
            layout = GridLayout.around(self.bounds, padding, resolution, spacing, cubic)
        else:
            layout = GridLayout.within(bounds, resolution, spacing, cubic)
        return evaluate_grid(self, layout, memory_budget=memory_budget, out=out, progress=progress,
                             beta=beta, exact=exact)

    def tree_statistics(self) -> dict[str, int]:
        """Figures of the engine's tree (``KorvexEngine.tree_statistics``): ``nodes``, ``leaf_clusters``,
        ``depth``, ``max_children``, and the surface's ``triangles`` and ``points``."""
        figures = self.engine.tree_statistics
        del figures["primitives"]  # the surface's own counts say what they are
        figures.update(triangles=self.triangle_count, points=self.point_count)
        return figures

    # ---- evaluation on the module's arrays ---------------------------------------------------------------

    def _beta(self, beta: Optional[float]) -> float:
        if beta is None:
            return DEFAULT_BETA_POINTS if self.kind == "points" else DEFAULT_BETA_TRIANGLES
        return float(beta)

    def _evaluate(self, points: np.ndarray, beta: Optional[float], exact: bool) -> Any:
        """The module's result array (DLPack) for float32 C-contiguous (Q, 3) `points`."""
        if exact:
            return self._exact(points)
        if beta is not None and not (math.isfinite(beta) and beta > 0.0):
            raise ValueError(f"beta must be a positive number, got {beta}")
        return self.engine.compute(points, beta=-1.0 if beta is None else float(beta))

    def _exact_is_cheap(self) -> bool:
        """Whether the engine's exact method beats the approximation: a triangle surface with few boundary
        edges (the method costs one ray cast plus one term per boundary edge). Counting them prepares them
        for the exact method, which needs them anyway."""
        return self.kind != "points" and self.engine.boundary_edge_count <= EXACT_BOUNDARY_EDGES

    def _exact(self, points: np.ndarray) -> Any:
        # Triangles have the engine's exact method; a point cloud's exact value sums every point.
        return self.engine.brute_force(points) if self.kind == "points" else self.engine.exact(points)


def _require_area(corners: np.ndarray, report: "orientation.OrientationReport", count: int) -> None:
    """ValueError naming the cause when a triangle surface has no area: it would be 0 everywhere."""
    if (corners == corners[0]).all():
        raise ValueError(f"the surface has no extent: all vertices of its {count} triangles are one point")
    if not report.area > 0.0:
        raise ValueError(f"the surface has zero area: all its {count} triangles are degenerate (corners "
                         "repeated or on one line)")


def _estimated_normals(points: np.ndarray) -> np.ndarray:
    from .cloud_orientation import orient_points

    if len(points) == 0:
        raise ValueError("the point cloud is empty")
    return orient_points(points).normals


def _point_areas(points: np.ndarray, areas: Union[ArrayLike, float, None], k: int,
                 normals: np.ndarray) -> np.ndarray:
    if areas is None:
        return estimate_point_areas(points, k, normals)
    values = np.asarray(to_numpy(areas, "areas"), dtype=np.float64)
    if values.shape not in ((), (len(points),)):
        raise ValueError(f"areas: expected one value or {len(points)}, got shape {values.shape}")
    values = np.broadcast_to(values, (len(points),))
    if not (np.isfinite(values).all() and (values > 0.0).all()):
        raise ValueError("areas must be positive and finite")
    return values
