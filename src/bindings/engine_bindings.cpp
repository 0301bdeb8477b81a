/*
 * Registers KorvexEngine and its members with nanobind, joining each one to its argument names,
 * defaults, signature text and docstring. Calls go straight to a member function where its
 * parameters already suit Python; small lambdas step in where an imported array has to be
 * unwrapped or an object built in place. Two helpers turn plain result structs into dicts. The
 * computation itself stays in the engine, and the results come back as arrays that own their
 * buffers.
 */
#include "engine_bindings.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <new>
#include <optional>

#include "docstrings.h"
#include "korvex_engine.h"
#include "signatures.h"

namespace nb = nanobind;
namespace docstrings = korvex::docstrings;
namespace signatures = korvex::signatures;
using namespace nb::literals;

namespace {

// The tree's figures as a new dict on every access.
nb::dict tree_statistics(KorvexEngine const& engine) {
  // Fetched once, so the five entries come from the same pass over the tree. The keys below are
  // public names, listed in the docstring.
  const korvex::TreeFigures figures = engine.tree_figures();
  nb::dict statistics;
  statistics["primitives"] = figures.primitives;
  statistics["nodes"] = figures.nodes;
  statistics["leaf_clusters"] = figures.leaf_clusters;
  statistics["depth"] = figures.depth;
  statistics["max_children"] = figures.max_children;
  return statistics;
}

// How solve_normals ended, as a new dict, or None for an engine it did not make.
nb::object solver_report(KorvexEngine const& engine) {
  const std::optional<korvex::SolverReport> report = engine.solver_report();
  // Has to come before the report is dereferenced: an engine built from triangles, a mesh or given
  // points holds no report, and reading an empty optional is undefined.
  if (!report) return nb::none();
  nb::dict result;
  result["iterations"] = report->iterations;
  result["converged"] = report->converged;
  result["initial_residual"] = report->initial_residual;
  result["residual"] = report->residual;
  return result;
}

}  // namespace

void bind_korvex_engine(nb::module_& module) {
  // nb::sig replaces the signature nanobind would generate, defaults included, so a changed
  // argument or default below must also be changed in the signature texts. The three __init__
  // overloads are tried in the order they are registered.
  nb::class_<KorvexEngine>(module, "KorvexEngine")
      .def(
          "__init__",
          [](KorvexEngine* self, ImportedArray<TriangleArray> const& triangles) {
            // nanobind passes __init__ raw storage for the object, so the engine must be
            // constructed into it with placement new; assigning to *self would treat unset memory
            // as a live engine. If the factory throws, nothing has been constructed and Python
            // sees the exception.
            new (self) KorvexEngine(KorvexEngine::from_triangles(triangles.array));
          },
          "triangles"_a, nb::sig(signatures::init_triangles), docstrings::init_triangles)
      .def(
          "__init__",
          [](KorvexEngine* self, ImportedArray<PointArray> const& vertices, MeshIndexArgument const& triangle_indices) {
            // This overload and the next both take an (n, 3) float32 array first; the second array
            // tells them apart, integers for indices here and float32 for normals there. The index
            // argument is handed on whole, because its element type is known only at run time.
            new (self) KorvexEngine(KorvexEngine::from_mesh(vertices.array, triangle_indices));
          },
          "vertices"_a, "triangle_indices"_a, nb::sig(signatures::init_mesh), docstrings::init_mesh)
      .def(
          "__init__",
          [](KorvexEngine* self, ImportedArray<PointArray> const& points, ImportedArray<PointArray> const& normals) {
            new (self) KorvexEngine(KorvexEngine::from_points(points.array, normals.array));
          },
          "points"_a, "normals"_a, nb::sig(signatures::init_points), docstrings::init_points)
      .def_static(
          "solve_normals",
          [](ImportedArray<PointArray> const& pc, ImportedArray<PointArray> const& extra_points,
             ImportedArray<ValueArray> const& extra_wn, std::optional<ImportedArray<ValueArray>> const& pc_wn,
             float alpha_extra) {
            // Unwraps the optional argument without losing the difference between None and an
            // array: None becomes an empty optional, which stands for 0.5 at each point. Copying
            // the ndarray takes another reference to the same data, not a copy of the values.
            const std::optional<ValueArray> target = pc_wn ? std::optional<ValueArray>(pc_wn->array) : std::nullopt;
            return KorvexEngine::solve_normals(pc.array, extra_points.array, extra_wn.array, target, alpha_extra);
          },
          "pc"_a, "extra_points"_a, "extra_wn"_a, "pc_wn"_a = nb::none(), "alpha_extra"_a = 0.2f,
          nb::sig(signatures::solve_normals), docstrings::solve_normals)
      // A result array carries its own owner, so the getter's default policy (tie it to the engine) is replaced.
      .def_prop_ro("scaled_normals", &KorvexEngine::scaled_normals, nb::rv_policy::automatic,
                   nb::sig(signatures::scaled_normals), docstrings::scaled_normals)
      .def("compute", &KorvexEngine::compute, "queries"_a, "beta"_a = -1.0f, "epsilon"_a = -1.0f,
           "stream"_a = std::uint64_t{0}, nb::sig(signatures::compute), docstrings::compute)
      .def("brute_force", &KorvexEngine::brute_force, "queries"_a, "epsilon"_a = -1.0f, "stream"_a = std::uint64_t{0},
           nb::sig(signatures::brute_force), docstrings::brute_force)
      .def(
          "grad_scaled_normals",
          [](KorvexEngine const& self, ImportedArray<ValueArray> const& grad_output) {
            // Only the gradient is passed, one value per query, and the result has one row per
            // primitive.
            return self.grad_scaled_normals(grad_output.array);
          },
          "grad_output"_a, nb::sig(signatures::grad_scaled_normals), docstrings::grad_scaled_normals)
      .def(
          "grad_points",
          [](KorvexEngine const& self, ImportedArray<ValueArray> const& grad_output) {
            return self.grad_points(grad_output.array);
          },
          "grad_output"_a, nb::sig(signatures::grad_points), docstrings::grad_points)
      .def("dump", &KorvexEngine::dump, nb::sig(signatures::dump), docstrings::dump)
      .def("exact", &KorvexEngine::exact, "queries"_a, "stream"_a = std::uint64_t{0}, nb::sig(signatures::exact),
           docstrings::exact)
      .def("closest_point", &KorvexEngine::closest_point, "queries"_a, "stream"_a = std::uint64_t{0},
           nb::sig(signatures::closest_point), docstrings::closest_point)
      .def("signed_distance", &KorvexEngine::signed_distance, "queries"_a, "stream"_a = std::uint64_t{0},
           "absolute"_a = false, nb::sig(signatures::signed_distance), docstrings::signed_distance)
      .def_prop_ro("boundary_edge_count", &KorvexEngine::boundary_edge_count, nb::sig(signatures::boundary_edge_count),
                   docstrings::boundary_edge_count)
      .def_prop_ro("tree_statistics", &tree_statistics, nb::sig(signatures::tree_statistics),
                   docstrings::tree_statistics)
      .def("gradient", &KorvexEngine::gradient, "queries"_a, "beta"_a = -1.0f, "epsilon"_a = -1.0f,
           "stream"_a = std::uint64_t{0}, nb::sig(signatures::gradient), docstrings::gradient)
      .def(
          "vjp",
          [](KorvexEngine const& self, ImportedArray<PointArray> const& queries,
             ImportedArray<ValueArray> const& grad_output, float beta, float epsilon, std::uint64_t stream) {
            // The queries go on still wrapped, as they do in compute, while grad_output is
            // unwrapped as in the two gradient methods above. Since beta and epsilon are given
            // anew here, a caller who set them in compute has to repeat them to differentiate the
            // same approximation.
            return self.vjp(queries, grad_output.array, beta, epsilon, stream);
          },
          "queries"_a, "grad_output"_a, "beta"_a = -1.0f, "epsilon"_a = -1.0f, "stream"_a = std::uint64_t{0},
          nb::sig(signatures::vjp), docstrings::vjp)
      .def_prop_ro("solver_report", &solver_report, nb::sig(signatures::solver_report), docstrings::solver_report);
}
