"""The module's Python surface: docstrings, signature texts (as nanobind presents them in __nb_signature__),
registration order and keyword names."""

import numpy as np
import pytest

import korvex_module
from korvex_module import KorvexEngine

# The tests run on the CPU device build, whose array types name the device "cpu".
D = "cpu"

MODULE = (
    "\n"
    "        GPU-accelerated Differentiable Winding Number Field library.\n"
    "        \n"
    "        Compatible with any framework supporting DLPack / Array API \n"
    "        (PyTorch, JAX, CuPy, etc.). All inputs must reside on the same \n"
    "        CUDA device.\n"
    "    "
)

INIT_TRIANGLES = (
    "\n"
    "                Initialize the engine using a triangle soup.\n"
    "                \n"
    "                Parameters\n"
    "                ----------\n"
    "                triangles : Array\n"
    "                    A (N, 3, 3) float32 CUDA array holding N triangles\n"
    "                    which consists of 3 vertices. \n"
    "                    Note: Order the vertices counter-clockwise when seen from the front. \n"
    "            "
)

INIT_MESH = (
    "\n"
    "                Initialize the engine using a triangle soup with N Triangles using M shared vertices.\n"
    "                \n"
    "                Parameters\n"
    "                ----------\n"
    "                vertices : Array\n"
    "                    A (M, 3) float32 CUDA array holding M vertices.\n"
    "                triangle_indices: Array\n"
    "                    A (N, 3) index array, where each row defines the three vertices of a triangle.\n"
    "                    Note: Order the vertices counter-clockwise when seen from the front. \n"
    "            "
)

INIT_POINTS = (
    "\n"
    "                Initialize the engine using a point cloud with scaled normals.\n"
    "                \n"
    "                Parameters\n"
    "                ----------\n"
    "                points : Array\n"
    "                    A (N, 3) float32 CUDA array of point positions.\n"
    "                normals : Array\n"
    "                    A (N, 3) float32 CUDA array of scaled normals. \n"
    "                    The scaled normal direction is the orientation,\n"
    "                    the scale the associated voronoi area.\n"
    "            "
)

SOLVE_NORMALS = (
    "\n"
    "                Solves for optimal scaled normals for a point cloud.\n"
    "\n"
    "                This solver finds the orientation and scale (area) of normals that \n"
    "                best satisfy the provided winding number constraints.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                pc : Array\n"
    "                    (N, 3) CUDA array of source points.\n"
    "                extra_points : Array\n"
    "                    (K, 3) CUDA array of query points with known winding values.\n"
    "                extra_wn : Array\n"
    "                    (K,) CUDA array of target winding values at extra_points.\n"
    "                pc_wn : Array, optional\n"
    "                    (N,) CUDA array of target winding values for the source points. \n"
    "                    If None, defaults to 0.5 for all points.\n"
    "                alpha_extra : float, optional\n"
    "                    Weighting factor for the 'extra_points' constraints relative to \n"
    "                    the point cloud constraints. A lower value prioritizes the \n"
    "                    pc_wn (0.5) manifold. Default is 0.2.\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                KorvexEngine\n"
    "                    A new engine instance initialized with the point cloud and the solved normals.\n"
    "            "
)

SCALED_NORMALS = (
    "\n"
    "                Returns a copy of the scaled normals currently stored in the engine.\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                Array\n"
    "                    (N, 3) float32 CUDA array.\n"
    "                \n"
    "                Note\n"
    "                ----\n"
    "                If the engine is in Triangle Mesh mode, this will return an empty array,\n"
    "                as there are no normals stored for triangle representations.\n"
    "            "
)

COMPUTE = (
    "\n"
    "                Computes the winding number at the given query locations.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                queries : Array\n"
    "                    (N, 3) CUDA array of query points.\n"
    "                beta    : float\n"
    "                    Scalar that controlls the degree of approximation.\n"
    "                    Larger beta leads to more precise results, but also slower execution.\n"
    "                    Use any negative number to get default values.\n"
    "                    Default for point clouds is 2.0.\n"
    "                    Default flor triangles is 2.3\n"
    "                epsilon : float, optional\n"
    "                    Regularization scale (smoothing radius) used to prevent numerical \n"
    "                    singularities (NaN/infinity) when queries land near points in point clouds.\n"
    "                    Only applies to point cloud backends.\n"
    "                    - distance >= 2*epsilon: Acts as standard unregularized potential.\n"
    "                    - distance < 2*epsilon: Smoothly dampens potential to a finite maximum.\n"
    "                    Use any negative number to use the default value (1/250).\n"
    "                stream  : int, optional\n"
    "                    The raw 64-bit identifier (handle) of a CUDA stream. \n"
    "                    Allows enqueuing operations asynchronously within deep learning frameworks.\n"
    "                    For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.\n"
    "                    Default is 0 (the default/null stream).\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                (N,) float32 CUDA array holding the winding numbers.\n"
    "            "
)

BRUTE_FORCE = (
    "\n"
    "                Computes the winding numbers at the given query location with brute force on GPU.\n"
    "                This is O(N^2) but precise.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                queries : Array\n"
    "                    (N, 3) CUDA array of query points.\n"
    "                epsilon : float, optional\n"
    "                    Regularization scale (smoothing radius) used to prevent numerical \n"
    "                    singularities (NaN/infinity) when queries land near points in point clouds.\n"
    "                    Only applies to point cloud backends.\n"
    "                    - distance >= 2*epsilon: Acts as standard unregularized potential.\n"
    "                    - distance < 2*epsilon: Smoothly dampens potential to a finite maximum.\n"
    "                    Use any negative number to use the default value (1/250).\n"
    "                stream  : int, optional\n"
    "                    The raw 64-bit identifier (handle) of a CUDA stream. \n"
    "                    Allows enqueuing operations asynchronously within deep learning frameworks.\n"
    "                    For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.\n"
    "                    Default is 0 (the default/null stream).\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                (N,) float32 CUDA array holding the winding numbers.\n"
    "          "
)

GRAD_SCALED_NORMALS = (
    "\n"
    "                Compute the Vector-Jacobian Product (VJP) for the scaled normals.\n"
    "\n"
    "                This function propagates the gradient of a scalar loss function with \n"
    "                respect to the computed winding numbers back to the input normals.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                grad_output : Array\n"
    "                    (Q,) float32 CUDA array representing the gradient of the loss \n"
    "                    with respect to the winding numbers at each query location \n"
    "                    (dL/dw).\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                Array\n"
    "                    (N, 3) float32 CUDA array representing the gradient of the loss \n"
    "                    with respect to the input scaled normals (dL/dn). \n"
    "                    Calculated as: dL/dn = (dL/dw)^T * (dw/dn).\n"
    "\n"
    "                Note\n"
    "                ----\n"
    "                If the engine was initialized in Triangle Mesh mode, this returns \n"
    "                an array of zeros as normals are not primary inputs.\n"
    "                SUBJECT TO CHANGE\n"
    "            "
)

GRAD_POINTS = (
    "\n"
    "                Compute the Vector-Jacobian Product (VJP) for the source point positions.\n"
    "\n"
    "                Propagates the gradient of the loss from the query locations back to \n"
    "                the source geometry positions (vertices or point cloud centers).\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                grad_output : Array\n"
    "                    (Q,) float32 CUDA array representing the gradient of the loss \n"
    "                    with respect to the winding numbers at each query location \n"
    "                    (dL/dw).\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                Array\n"
    "                    (N, 3) float32 CUDA array representing the gradient of the loss \n"
    "                    with respect to the source positions (dL/dp).\n"
    "                    \n"
    "                Note\n"
    "                ----\n"
    "                For point clouds, this computes the gradient w.r.t. point positions.\n"
    "                For meshes, this computes the gradient w.r.t triangle vertice positions.\n"
    "                SUBJECT TO CHANGE\n"
    "            "
)

DUMP = (
    "\n"
    "            Returns a detailed string representation of the internal BVH8 Tree.\n"
    "          "
)

SIGNATURES = {
    "__init__": [
        f"def __init__(self, triangles: Array[N, 3, 3; float32; {D}]) -> None",
        f"def __init__(self, vertices: Array[M, 3; float32; {D}], triange_indices: Array[N, 3; uint32; {D}]) -> None",
        f"def __init__(self, points: Array[N, 3; float32; {D}], normals: Array[N, 3; float32; {D}]) -> None",
    ],
    "solve_normals": [
        f"def solve_normals(pc: Array[N, 3; float32; {D}], extra_points: Array[K, 3; float32; {D}], "
        f"extra_wn: Array[K; float32; {D}], pc_wn: Optional[Array[N; float32; {D}]] = None, "
        "alpha_extra: float = 0.2) -> KorvexEngine"
    ],
    "scaled_normals": ["@property\ndef scaled_normals(self) -> Array[N, 3]"],
    "compute": [
        f"def compute(self, queries: Array[N, 3; flaot32; {D}], beta: float32 = -1, epsilon: float32 = -1, "
        "stream: uint64_t = 0) -> Array"
    ],
    "brute_force": [
        f"def brute_force(self, queries: Array[N, 3; float32, {D}], epsilon: float32 = -1, "
        "stream: uint64_t = 0)-> Array"
    ],
    "grad_scaled_normals": [
        f"def grad_scaled_normals(self, grad_output: Array[Q; float32; {D}]) -> Array[N, 3; float32; {D}]"
    ],
    "grad_points": [f"def grad_points(self, grad_output: Array[Q; float32; {D}]) -> Array[N, 3; float32; cucda]"],
    "dump": ["def dump(self) -> str"],
}

DOCSTRINGS = {
    "__init__": [INIT_TRIANGLES, INIT_MESH, INIT_POINTS],
    "solve_normals": [SOLVE_NORMALS],
    "scaled_normals": [SCALED_NORMALS],
    "compute": [COMPUTE],
    "brute_force": [BRUTE_FORCE],
    "grad_scaled_normals": [GRAD_SCALED_NORMALS],
    "grad_points": [GRAD_POINTS],
    "dump": [DUMP],
}


def nb_signature(name):
    member = KorvexEngine.__dict__[name]
    function = member.fget if isinstance(member, property) else member
    return function.__nb_signature__


def test_module_docstring():
    assert korvex_module.__doc__ == MODULE


def test_members_are_registered_in_order_without_class_docstring():
    members = [name for name in KorvexEngine.__dict__ if name in SIGNATURES]
    assert members == list(SIGNATURES)
    assert KorvexEngine.__doc__ is None


@pytest.mark.parametrize("name", SIGNATURES)
def test_signature_texts_and_docstrings(name):
    overloads = nb_signature(name)
    assert [signature for signature, _, _ in overloads] == SIGNATURES[name]
    assert [doc for _, doc, _ in overloads] == DOCSTRINGS[name]


def test_scaled_normals_is_read_only_property(triangle_engine):
    assert isinstance(KorvexEngine.__dict__["scaled_normals"], property)
    with pytest.raises(AttributeError):
        triangle_engine.scaled_normals = np.zeros((1, 3), np.float32)


def test_keyword_names(sphere_mesh, sphere_cloud):
    vertices, faces = sphere_mesh
    points, normals = sphere_cloud
    queries = np.zeros((4, 3), np.float32)
    engines = [
        KorvexEngine(triangles=vertices[faces]),
        KorvexEngine(vertices=vertices, triangle_indices=faces),
        KorvexEngine(points=points, normals=normals),
    ]
    for engine in engines:
        engine.compute(queries=queries, beta=-1.0, epsilon=-1.0, stream=0)
        engine.brute_force(queries=queries, epsilon=-1.0, stream=0)
        engine.grad_scaled_normals(grad_output=np.zeros(4, np.float32))
        engine.grad_points(grad_output=np.zeros(4, np.float32))
    solved = KorvexEngine.solve_normals(pc=points, extra_points=queries, extra_wn=np.zeros(4, np.float32),
                                        pc_wn=np.full(len(points), 0.5, np.float32), alpha_extra=0.5)
    assert isinstance(solved, KorvexEngine)


@pytest.mark.parametrize("mode, default_beta", [("triangles", 2.3), ("points", 2.0)])
def test_negative_parameters_select_the_defaults(mode, default_beta, triangle_engine, point_engine):
    engine = triangle_engine if mode == "triangles" else point_engine
    queries = np.random.default_rng(1).uniform(-1.5, 1.5, (200, 3)).astype(np.float32)
    defaults = np.asarray(engine.compute(queries))
    np.testing.assert_array_equal(np.asarray(engine.compute(queries, -7.0, -5.0)), defaults)
    np.testing.assert_array_equal(np.asarray(engine.compute(queries, default_beta, 0.004)), defaults)
    exact = np.asarray(engine.brute_force(queries))
    np.testing.assert_array_equal(np.asarray(engine.brute_force(queries, -5.0)), exact)
    np.testing.assert_array_equal(np.asarray(engine.brute_force(queries, 0.004)), exact)
