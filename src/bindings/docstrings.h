/*
 * Supplies the Python help texts as compile-time C strings, kept apart from the code that
 * registers the members. engine_bindings.cpp passes each member's text to nanobind next to the
 * signature of the same name, so a text describes arguments and defaults that are set elsewhere.
 * Nothing ties the two together at compile time: a changed default, shape or dictionary key has to
 * be carried over here by hand. The literals of one text are joined by the compiler, so the
 * indentation and the blanks before a line break are part of the string.
 */
#pragma once
// The docstrings of the module and of the members of KorvexEngine, as Python shows them. nanobind drops one
// leading line break from a function's docstring, so each member's text starts with one more than it shows.

namespace korvex::docstrings {

// Starts with a single line break, which stays visible, because the dropping applies to function
// docstrings only; the member texts below start with two and show one. The name is legal: module
// has a special meaning in C++20 only where it begins a module declaration, and here it is an
// ordinary variable.
inline constexpr const char* module =
    "\n"
    "        GPU-accelerated Differentiable Winding Number Field library.\n"
    "        \n"
    "        Compatible with any framework supporting DLPack / Array API \n"
    "        (PyTorch, JAX, CuPy, etc.). All inputs must reside on the same \n"
    "        CUDA device.\n"
    "    ";

// The vertex order asked for here fixes the sign of the result. By the solid angle formula, the
// triangle (1,0,0), (0,1,0), (0,0,1) seen from the origin has determinant 1 and denominator 1, so
// it adds atan2(1, 1) / 2π = 0.125, one octant of the sphere. With two vertices swapped the
// determinant is -1 and the same triangle adds -0.125, so a closed surface with reversed triangles
// gives -1 inside instead of 1.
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

// M and N are independent here, unlike in the soup constructor, where each triangle brings its own
// three vertices. A cube has 8 vertices and 12 triangles: 24 coordinates and 36 indices, against
// 108 coordinates as a soup. The text leaves the index type open because IndexArray takes the
// caller's element type, with integers as the only kind admitted. The row order sets the sign
// exactly as the vertex order does for a soup.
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

// The length of a normal is a factor of the result, not a hint. For 1000 points spread evenly over
// a unit sphere, each normal should have length 4π / 1000, about 0.01257; at the centre each point
// then adds 0.01257 / 4π = 0.001 and the sum is 1. Unit normals would give about 79.6 instead.
// Normals that point outwards give the positive sign inside.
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

// The target 0.5 lies halfway between 0 outside and 1 inside, the value expected on the surface
// itself. Because points on the surface alone do not say which side is inside, extra_points with
// known values settle the orientation. The defaults named here repeat the binding: pc_wn is None
// there and reaches the engine as an empty optional, and alpha_extra is 0.2f. How the solve ended
// can be read from solver_report on the returned engine.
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

// Describes a read-only property, so Python reads it without parentheses. The row order has to be
// that of the points for the normals to be usable together with them, for instance as the second
// argument of the point constructor. N is the number of points, and the empty array of triangle
// mode is a result to be tested for by its length, not an error.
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

// In this text N counts queries, while in the constructors it counts primitives. The binding
// passes -1 for beta and epsilon when they are left out, which falls under the negative values
// described here; the figures 2.0, 2.3 and 1/250 are therefore not visible in the binding and must
// follow the engine if they change there. With epsilon at 1/250 = 0.004, the two distance cases
// meet at 0.008.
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

// Has no beta, since nothing is approximated through the tree: each query is summed over all
// primitives. The N^2 stands for queries times primitives, so 1,000 queries against 1,000,000
// triangles take 10^9 terms. The epsilon and stream paragraphs repeat those of compute word for
// word, so an edit to one belongs in both.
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

// A closed mesh has no boundary edges, so the boundary term is empty and only the integer count of
// crossings remains; for an open mesh that term supplies the fractional part. The grid scales with
// the surface: if its largest extent is 2, half of it is 1 and one step is 2^-24, about 6e-8.
// There is neither a beta nor an epsilon to set, and the first call can take longer than later
// ones because it prepares the boundary tree.
inline constexpr const char* exact =
    "\n"  // dropped by nanobind
    "\n"
    "                Computes the exact winding numbers at the given query locations.\n"
    "                Counts the signed crossings of one ray per query through the tree and adds\n"
    "                a term over the surface's boundary edges: a closed mesh gives exact integers\n"
    "                (1 inside, 0 outside, never off by one), an open mesh or soup the winding\n"
    "                number within 1e-6 away from the surface. The crossings are decided on a\n"
    "                grid of 2^24 steps across half the surface's largest extent; the boundary\n"
    "                term is evaluated at the surface's own coordinates, through a tree over the\n"
    "                boundary edges, which the first call prepares. Its cost grows with the\n"
    "                boundary edges near the queries.\n"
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

// Two triangles that share an edge and agree in orientation use it once in each direction, so it
// cancels and four boundary edges remain. If one of them is flipped, both uses run the same way
// and the shared edge counts too. For the switch to summing triangles, a surface of 1000 triangles
// stays with the boundary term up to 500 boundary edges. Although it reads like a plain attribute,
// the first access does real work.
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

// The keys listed here are those that tree_statistics in engine_bindings.cpp writes, so both
// change together. For the leaf count, 32 primitives give 63 // 32 = 1 cluster, which is the root
// itself, with nodes, depth and max_children all 0; 33 primitives give 64 // 32 = 2 clusters and
// need an internal node above them.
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

// The winding number is linear in the scaled normals, so this derivative does not depend on their
// values. For the plain dipole, dw/dn is d / (4π r³), with d running from the query to the point:
// at distance 1 a grad_output of 1 adds a vector of length about 0.0796 to that point's row. Rows
// add up over the queries. The call takes grad_output alone, whereas vjp is handed the queries as
// well.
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

// Unlike the normals, the positions enter the winding number nonlinearly, so the result depends on
// where the points are and on their normals. For the plain dipole the value falls with the square
// of the distance and this derivative with the cube: twice as far away, it is an eighth as large.
// Queries close to the surface can therefore dominate the sum.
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

// Meant for reading by people. Code that needs figures of the tree should take tree_statistics,
// which returns integers under fixed keys, rather than parse this string.
inline constexpr const char* dump =
    "\n"  // dropped by nanobind
    "\n"
    "            Returns a detailed string representation of the internal BVH8 Tree.\n"
    "          ";

}  // namespace korvex::docstrings
