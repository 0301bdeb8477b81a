"""A surface whose winding numbers can be asked for: a mesh, a triangle soup or an oriented point cloud."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Optional, Sequence, Union

import numpy as np
import trimesh

import korvex_module

from . import loading, method_choice, orientation
from ._arrays import FLOAT32_MAX, float32_rows, index_rows, result_converter, to_numpy
from .approximation_error import DEFAULT_BETA_POINTS, DEFAULT_BETA_TRIANGLES, refinement_margin
from .point_areas import area_scale, cloud_epsilon, estimate_point_areas

if TYPE_CHECKING:
    from .grid import Grid

ArrayLike = Any  # NumPy arrays, sequences, or any DLPack producer on the host

class Surface:
    """A surface built into a `korvex_module.KorvexEngine`.

    Build one with `from_file`, `from_trimesh`, `from_mesh`, `from_soup` or `from_points`. Inputs of any
    real float or integer dtype are accepted and passed to the engine as float32 (values outside float32's
    range, or not finite, raise ValueError); nothing is moved or scaled, but for point clouds whose areas
    float32 cannot hold (see `from_points`).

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
        The engine, for calls the package does not wrap (in the units of the input, but for scaled point
        clouds, see `from_points`).
    orientation : korvex.orientation.OrientationReport or None
        For triangles: how the input was oriented (inverted closed pieces, faces that disagree, open and
        non-manifold edges) and what was turned (see `from_mesh`); None for points.
    epsilon : float or None
        For points: the smoothing radius of each point's kernel, in the cloud's units (see `from_points`); it
        may be set. None for triangles.
    """

    def __init__(self, engine: korvex_module.KorvexEngine, kind: str, corners: np.ndarray, count: int) -> None:
        self.engine = engine
        self.kind = kind
        self.bounds = np.stack([corners.min(axis=0), corners.max(axis=0)]).astype(np.float64)
        self.triangle_count = count if kind != "points" else 0
        self.point_count = count if kind == "points" else 0
        self._query_scale = 1.0  # the engine holds the surface scaled by this, and takes queries so scaled
        self.orientation: Optional[orientation.OrientationReport] = None
        self.epsilon: Optional[float] = None
        self._boundary_edges: Optional[int] = None  # counted when first needed (it prepares the exact method)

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
                    scaled_normals: bool = False, epsilon: Optional[float] = None) -> "Surface":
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
        epsilon : float, optional
            Smoothing radius of each point's kernel, in the cloud's units: queries closer than 2 epsilon to a
            point see a damped, finite contribution. Default: a quarter of the cloud's sample spacing (the
            square root of the median area a point stands for), so that a cloud gives the same answers in
            micrometres, metres or kilometres. Kept in the `epsilon` attribute, which may be set later.

        A cloud whose areas float32 cannot hold at full precision (beyond 2^100 or below 2^-100 squared units: a
        cloud about 1e30 or 1e-30 across) is given to the engine scaled by the power of two that brings it to
        unit size, and so are the queries; answers are those of the cloud as given.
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
        lengths = np.linalg.norm(normals.astype(np.float64), axis=1)
        if scaled_normals:
            if areas is not None:
                raise ValueError("give areas or scaled_normals=True, not both")
            point_areas, scaled, scale = lengths, normals, 1.0
        else:
            if not np.all(lengths > 0.0):
                raise ValueError(f"{int(np.count_nonzero(lengths <= 0.0))} normals have zero length")
            point_areas = _point_areas(points, areas, k, normals)
            scale = area_scale(points, point_areas)
            scaled = (normals / lengths[:, None] * (point_areas * scale * scale)[:, None]).astype(np.float32)
        surface = cls(korvex_module.KorvexEngine(points * np.float32(scale), scaled), "points", points, len(points))
        surface._query_scale = scale
        surface.epsilon = _checked_epsilon(epsilon) if epsilon is not None else cloud_epsilon(point_areas)
        return surface

    # ---- queries -----------------------------------------------------------------------------------------

    def winding_number(self, queries: ArrayLike, beta: Optional[float] = None,
                       exact: Optional[bool] = None) -> Any:
        """Winding numbers at query points, by the method that costs less for this surface and call.

        Parameters
        ----------
        queries : array_like
            (Q, 3) query points, float32 or float64 (or integer), NumPy or any host DLPack array.
        beta : float, optional
            Accuracy of the tree's far-field approximation (larger is more precise and slower; default 2.3 for
            triangles, 2.0 for points). Giving it asks for the approximation.
        exact : bool, optional
            None (the default) lets the package choose: on triangle surfaces the engine's exact method where
            it costs less than the approximation (closed meshes and surfaces with up to about 200 boundary
            edges; see `uses_exact` and `korvex.method_choice`), the approximation elsewhere and on point
            clouds. True forces the exact method: for triangles one ray's signed crossings plus a term over the
            boundary edges (``KorvexEngine.exact``: exact integers on closed meshes; per query about 1/25 of
            the approximation's cost there, plus about 1/200 of it per boundary edge), for point clouds the sum
            over every point (cost proportional to Q times N). False forces the approximation.

        Returns
        -------
        array
            (Q,) float32 winding numbers, of the kind of array `queries` is where its framework imports
            DLPack (NumPy otherwise).
        """
        convert = result_converter(queries)
        points = float32_rows(queries, "queries")
        return convert(self._evaluate(points, beta, self._chosen_exact(exact, beta, len(points))))

    def uses_exact(self, query_count: int) -> bool:
        """Whether `winding_number` (without `beta` or `exact`) answers `query_count` queries by the exact method.

        True for a triangle surface whose exact method, from the measured cost model of
        `korvex.method_choice`, costs less per query than the approximation (one ray cast plus a term per
        boundary edge, against the approximation's near clusters), when `query_count` queries repay preparing
        it (the first exact query or boundary edge count on a surface prepares it: about 5 ms plus 0.15
        microseconds per triangle). The answer depends on the surface and `query_count` alone, not on what was asked before, so
        that a call always gets the same values. Callers that evaluate a large set in pieces ask once for the
        whole set."""
        if self.kind == "points" or not method_choice.preparation_repaid(self.triangle_count, query_count):
            return False
        return method_choice.exact_is_cheaper(self.triangle_count, self.boundary_edge_count)

    @property
    def boundary_edge_count(self) -> int:
        """Boundary edges of a triangle surface (``KorvexEngine.boundary_edge_count``: edges of one face after
        the engine's welding; 0 when closed). The first read prepares the engine's exact method."""
        if self._boundary_edges is None:
            self._boundary_edges = int(self.engine.boundary_edge_count)
        return self._boundary_edges

    def occupancy(self, queries: ArrayLike, threshold: float = 0.5, absolute: bool = False, refine: bool = True,
                  beta: Optional[float] = None) -> Any:
        """Inside/outside answers: winding number > `threshold` (or ``|w| > threshold`` if `absolute`, for
        soups whose triangles disagree in orientation).

        With `refine` (the default) the answers equal the exact classification. Triangle surfaces whose exact
        method costs less than the approximation (see `uses_exact`; closed meshes among them) are classified
        by it outright. Otherwise the approximate values within a margin of the threshold are evaluated again
        exactly; the margin bounds the approximation's error measured at that beta, near the surface and on
        thin parts included (see `korvex.approximation_error`). Where the margin is too wide to settle any
        query, every query is evaluated exactly: below beta 1.5.

        Returns
        -------
        array
            (Q,) bool, of the kind of array `queries` is where its framework imports DLPack (NumPy otherwise).
        """
        if not math.isfinite(threshold):
            raise ValueError(f"threshold must be finite, got {threshold}")
        convert = result_converter(queries)
        points = float32_rows(queries, "queries")
        margin = refinement_margin(self._beta(beta), self.kind)
        exact_only = refine and (margin >= _SETTLES_NOTHING or self._exact_is_cheaper())
        values = np.from_dlpack(self._evaluate(points, beta, exact=exact_only))
        if refine and not exact_only:
            measure: np.ndarray = np.abs(values) if absolute else values
            near = np.flatnonzero(np.abs(measure - np.float32(threshold)) <= margin)
            if len(near):
                values = values.copy()
                values[near] = np.from_dlpack(self._evaluate(np.ascontiguousarray(points[near]), beta, exact=True))
        inside = (np.abs(values) if absolute else values) > threshold
        return inside if convert is np.from_dlpack else convert(inside)

    def closest_point(self, queries: ArrayLike) -> dict[str, Any]:
        """The closest point of the surface to each query (``KorvexEngine.closest_point``).

        Returns
        -------
        dict
            ``"distance"`` (Q,) float32, ``"point"`` (Q, 3) float32, ``"primitive"`` (Q,) int64 (the triangle's
            index among the surface's faces, or the point's index in a cloud) and, for triangle surfaces,
            ``"barycentric"`` (Q, 3) float32 (the closest point's weights of the triangle's corners), each of the
            kind of array `queries` is where its framework imports DLPack (NumPy otherwise). A query with a NaN
            coordinate gets NaN values and primitive -1.
        """
        convert = result_converter(queries)
        return {name: convert(value) for name, value in self._closest(float32_rows(queries, "queries")).items()}

    def signed_distance(self, queries: ArrayLike, absolute: bool = False) -> Any:
        """Signed distances to the surface: the distance to its closest point, negative inside (winding number
        above 0.5, or ``|w|`` with `absolute`, for soups whose triangles disagree in orientation), positive
        outside. The inside/outside answers are the exact classification, as `occupancy`'s
        (``KorvexEngine.signed_distance``).

        Returns
        -------
        array
            (Q,) float32, of the kind of array `queries` is where its framework imports DLPack (NumPy otherwise).
        """
        convert = result_converter(queries)
        points = float32_rows(queries, "queries")
        distance = np.from_dlpack(self._closest(points)["distance"])
        # The sign is the package's exact classification, with a cloud's own epsilon and scale.
        inside = np.from_dlpack(self.occupancy(points, absolute=absolute))
        return convert(np.where(inside, -distance, distance))

    def _closest(self, points: np.ndarray) -> dict[str, Any]:
        """The engine's closest points of float32 (Q, 3) `points`, in the surface's units."""
        if self._query_scale == 1.0:
            return self.engine.closest_point(points)
        scale = np.float32(self._query_scale)
        found = {name: np.from_dlpack(value) for name, value in
                 self.engine.closest_point(np.clip(points * scale, -FLOAT32_MAX, FLOAT32_MAX)).items()}
        found["distance"] = found["distance"] / scale
        found["point"] = found["point"] / scale
        return found

    def grid(self, resolution: Union[int, Sequence[int], None] = None,
             bounds: Optional[ArrayLike] = None, padding: float = 0.1,
             spacing: Union[float, Sequence[float], None] = None, memory_budget: Optional[int] = None,
             out: Union[loading.PathLike, np.ndarray, None] = None, progress: bool = True,
             beta: Optional[float] = None, exact: Optional[bool] = None, cubic: bool = False,
             field: str = "winding_number") -> "Grid":
        """Winding numbers (or signed distances) on a regular grid, evaluated in slabs within a memory budget.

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
            As in `winding_number`; the package chooses the method once, for the whole grid.
        cubic : bool, optional
            Cubic voxels from a `resolution`: one number, the samples along the longest side of the bounds; the
            other sides get as many samples as that spacing fits from the low corner (default false: `resolution`
            samples along every side).
        field : str, optional
            ``"winding_number"`` (the default) or ``"sdf"``: signed distances (`signed_distance`, negative inside;
            `beta` and `exact` do not apply). The grid's iso-surfaces and pictures then default to level 0.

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
                             beta=beta, exact=exact, field=field)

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

    def _chosen_exact(self, exact: Optional[bool], beta: Optional[float], query_count: int) -> bool:
        """Whether a call asks for (or, left to the package, gets) the exact method."""
        if exact is not None:
            return bool(exact)
        return beta is None and self.uses_exact(query_count)

    def _exact_is_cheaper(self) -> bool:
        """Whether a prepared exact method answers a query of this surface for less than the approximation
        (occupancy prepares it anyway, for its refinement)."""
        return self.kind != "points" and method_choice.exact_is_cheaper(self.triangle_count,
                                                                        self.boundary_edge_count)

    def _evaluate(self, points: np.ndarray, beta: Optional[float], exact: bool) -> Any:
        """The module's result array (DLPack) for float32 C-contiguous (Q, 3) `points`."""
        if self._query_scale != 1.0:
            points = np.clip(points * np.float32(self._query_scale), -FLOAT32_MAX, FLOAT32_MAX)
        if beta is not None and not (math.isfinite(beta) and beta > 0.0):
            raise ValueError(f"beta must be a positive number, got {beta}")
        epsilon = -1.0 if self.epsilon is None else _checked_epsilon(self.epsilon) * self._query_scale
        if exact:
            # Triangles have the engine's exact method; a point cloud's exact value sums every point.
            if self.kind == "points":
                return self.engine.brute_force(points, epsilon=epsilon)
            return self.engine.exact(points)
        return self.engine.compute(points, beta=-1.0 if beta is None else float(beta), epsilon=epsilon)


# A refinement margin this wide (the full range between an outside 0 and an inside 1) settles no query.
_SETTLES_NOTHING = 1.0


def _require_area(corners: np.ndarray, report: "orientation.OrientationReport", count: int) -> None:
    """ValueError naming the cause when a triangle surface has no area: it would be 0 everywhere."""
    if (corners == corners[0]).all():
        raise ValueError(f"the surface has no extent: all vertices of its {count} triangles are one point")
    if not report.area > 0.0:
        raise ValueError(f"the surface has zero area: all its {count} triangles are degenerate (corners "
                         "repeated or on one line)")


def _checked_epsilon(epsilon: float) -> float:
    value = float(epsilon)
    if not (math.isfinite(value) and value >= 0.0):
        raise ValueError(f"epsilon must be a non-negative finite number, got {epsilon}")
    return value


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
