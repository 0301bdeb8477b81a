#pragma once
// The docstrings of the module and of the members of KorvexEngine, as Python shows them. nanobind drops one
// leading line break from a function's docstring, so each member's text starts with one more than it shows.

namespace korvex::docstrings {

inline constexpr const char* module =
    "\n"
    "        GPU-accelerated Differentiable Winding Number Field library.\n"
    "        \n"
    "        Compatible with any framework supporting DLPack / Array API \n"
    "        (PyTorch, JAX, CuPy, etc.). All inputs must reside on the same \n"
    "        CUDA device.\n"
    "    ";

inline constexpr const char* init_triangles =
    "\n"  // dropped by nanobind
    "\n"
    "                Initialize the engine using a triangle soup.\n"
    "                \n"
    "                Parameters\n"
    "                ----------\n"
    "                triangles : Array\n"
    "                    A (N, 3, 3) float32 CUDA array holding N triangles\n"
    "                    which consists of 3 vertices. \n"
    "                    Note: Order the vertices counter-clockwise when seen from the front. \n"
    "            ";

inline constexpr const char* init_mesh =
    "\n"  // dropped by nanobind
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
    "            ";

inline constexpr const char* init_points =
    "\n"  // dropped by nanobind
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
    "            ";

inline constexpr const char* solve_normals =
    "\n"  // dropped by nanobind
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
    "            ";

inline constexpr const char* scaled_normals =
    "\n"  // dropped by nanobind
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
    "            ";

inline constexpr const char* compute =
    "\n"  // dropped by nanobind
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
    "            ";

inline constexpr const char* brute_force =
    "\n"  // dropped by nanobind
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
    "          ";

inline constexpr const char* gradient =
    "\n"  // dropped by nanobind
    "\n"
    "                Computes the gradient of the winding number with respect to the query points.\n"
    "                It is the derivative of what compute returns: the same walk of the tree, the\n"
    "                derivatives of the exact terms of near primitives and of the expansions of far\n"
    "                nodes. Its unit is one over the surface's length unit. Off a closed surface\n"
    "                the winding number is constant and its gradient zero (to the accuracy of the\n"
    "                expansions); an open surface or a point cloud has a gradient everywhere.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                queries : Array\n"
    "                    (N, 3) CUDA array of query points.\n"
    "                beta    : float, optional\n"
    "                    Far-field accuracy, as for compute. A negative value selects the default.\n"
    "                epsilon : float, optional\n"
    "                    The point kernel's smoothing, as for compute. A negative value selects\n"
    "                    the default.\n"
    "                stream  : int, optional\n"
    "                    The raw 64-bit identifier (handle) of a CUDA stream, as for compute.\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                (N, 3) float32 CUDA array: dw/dq at each query (0 on a primitive).\n"
    "            ";

inline constexpr const char* vjp =
    "\n"  // dropped by nanobind
    "\n"
    "                Computes the vector-Jacobian products of the winding numbers at the given\n"
    "                queries with respect to the surface: grad_points and grad_scaled_normals\n"
    "                for these queries instead of the last compute call's. Deterministic: every\n"
    "                sum is taken in a fixed order.\n"
    "                For point clouds, the transposed sums are evaluated through trees over the\n"
    "                queries (beta and epsilon as for compute); for triangles, every query is\n"
    "                summed at every triangle in double precision (exact, and zero to rounding\n"
    "                at the vertices of a closed mesh off the surface), which costs N times Q.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                queries     : Array\n"
    "                    (Q, 3) CUDA array of query points.\n"
    "                grad_output : Array\n"
    "                    (Q,) CUDA array of dL/dw, one value per query.\n"
    "                beta        : float, optional\n"
    "                    Far-field accuracy, as for compute. A negative value selects the default.\n"
    "                epsilon     : float, optional\n"
    "                    The point kernel's smoothing, as for compute. A negative value selects\n"
    "                    the default.\n"
    "                stream      : int, optional\n"
    "                    The raw 64-bit identifier (handle) of a CUDA stream, as for compute.\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                (grad_points, grad_scaled_normals): dL/dp, (M, 3) float32 CUDA array with\n"
    "                one row per point, per vertex of an indexed mesh, or per corner of a soup\n"
    "                (rows 3t to 3t + 2 for triangle t); and dL/dn, (N, 3), zeros for triangles.\n"
    "            ";

inline constexpr const char* solver_report =
    "\n"  // dropped by nanobind
    "\n"
    "                How solve_normals ended for this engine, or None for an engine it did not make.\n"
    "                solve_normals minimises |w(pc) - pc_wn|^2 + alpha_extra |w(extra_points) - extra_wn|^2\n"
    "                over the scaled normals by CGLS, whose products are the engine's own winding\n"
    "                numbers at the constraint points (beta 4) and their transpose (vjp), and warns\n"
    "                (RuntimeWarning) when it stops at its iteration limit (500) before the normal\n"
    "                equations' residual falls to 3e-3 of its first value.\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                dict with 'iterations' (int), 'converged' (bool), 'initial_residual' and\n"
    "                'residual' (float: the weighted residual norms at the start and at the end).\n"
    "            ";

inline constexpr const char* exact =
    "\n"  // dropped by nanobind
    "\n"
    "                Computes the exact winding numbers at the given query locations.\n"
    "                Counts the signed crossings of one ray per query through the tree and adds\n"
    "                a term over the surface's boundary edges: a closed mesh gives exact integers\n"
    "                (1 inside, 0 outside, never off by one), an open mesh or soup the winding\n"
    "                number to float accuracy. Coordinates are snapped to a grid of 2^24 steps\n"
    "                across half the surface's largest extent, so values within about 1e-7 of its\n"
    "                size from the surface are those of the snapped surface. The boundary edges\n"
    "                are prepared by the first call. A surface with more boundary edges than\n"
    "                half its triangles (such as an unwelded soup) is evaluated by brute force\n"
    "                instead.\n"
    "                Only applies to triangle backends.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                queries : Array\n"
    "                    (N, 3) CUDA array of query points.\n"
    "                stream  : int, optional\n"
    "                    The raw 64-bit identifier (handle) of a CUDA stream. \n"
    "                    Allows enqueuing operations asynchronously within deep learning frameworks.\n"
    "                    For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.\n"
    "                    Default is 0 (the default/null stream).\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                (N,) float32 CUDA array holding the winding numbers (NaN for a query with\n"
    "                a NaN coordinate).\n"
    "            ";

inline constexpr const char* boundary_edge_count =
    "\n"  // dropped by nanobind
    "\n"
    "                The number of boundary edges of the triangle surface, as the exact method\n"
    "                sees them. Vertices are welded by their coordinates on the exact method's\n"
    "                grid, so an unindexed soup (such as an STL file) counts as the mesh it came\n"
    "                from. An edge is a boundary edge when its uses in the two directions do not\n"
    "                cancel: open borders, seams where neighbouring triangles disagree in\n"
    "                orientation, and non-manifold fins. A closed, consistently oriented surface\n"
    "                has none. `exact` adds one term per boundary edge, and sums every triangle\n"
    "                instead when there are more boundary edges than half the triangles.\n"
    "                The first access prepares the boundary edges for `exact` (the first\n"
    "                `exact` call then costs less); later accesses cost nothing.\n"
    "                Only applies to triangle backends; a point cloud raises RuntimeError.\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                int\n"
    "            ";

inline constexpr const char* tree_statistics =
    "\n"  // dropped by nanobind
    "\n"
    "                Figures of the engine's tree, counted in one pass over its nodes.\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                dict[str, int]\n"
    "                    primitives : the triangles or points of the surface (N).\n"
    "                    nodes : internal BVH8 nodes; 0 when the primitives fit into one\n"
    "                        leaf cluster, which is then the root.\n"
    "                    leaf_clusters : leaf clusters of up to 32 primitives, (N + 31) // 32.\n"
    "                    depth : node levels on the longest path from the root to a leaf\n"
    "                        cluster (0 without internal nodes).\n"
    "                    max_children : the most occupied child slots of one node (at most 8;\n"
    "                        0 without internal nodes).\n"
    "            ";

inline constexpr const char* grad_scaled_normals =
    "\n"  // dropped by nanobind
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
    "            ";

inline constexpr const char* grad_points =
    "\n"  // dropped by nanobind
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
    "            ";

inline constexpr const char* dump =
    "\n"  // dropped by nanobind
    "\n"
    "            Returns a detailed string representation of the internal BVH8 Tree.\n"
    "          ";

}  // namespace korvex::docstrings
