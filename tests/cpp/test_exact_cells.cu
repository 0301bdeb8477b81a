// The empty cells of closed surfaces: with them the native engine gives the bits of its ray walk and of the
// kernel on real meshes and on adversarial closed fixtures (shared diagonals, nested shells, disjoint parts, a
// thin slab, faces on cell planes, inverted orientation), for queries on cell faces and corners and within the
// margin of the surface; open and flat surfaces get no cells; counting the boundary edges leaves the cells to
// the first exact call; the cells stay within their bounds for any shape and units.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "empty_cells.h"
#include "exact_test_support.h"
#include "frame.h"
#include "reference/loaders.h"
#include "reference/meshes.h"
#include "test_query_support.h"

namespace {

using exact_support::build;
using exact_support::Engine;
using exact_support::exact_by;
using exact_support::exact_entry_point;
using exact_support::surface_with_cells;
using korvex::EmptyCells;

std::vector<float> cube_rows(float lo, float hi, unsigned n) { return reference::triangle_rows(reference::cube(lo, hi, n)); }

std::vector<float> joined(std::vector<float> a, std::vector<float> const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// Every triangle with its orientation reversed: winding numbers change sign.
std::vector<float> reversed(std::vector<float> rows) {
  for (std::size_t r = 0; r < rows.size(); r += 9) std::swap_ranges(&rows[r + 3], &rows[r + 6], &rows[r + 6]);
  return rows;
}

/// Each coordinate axis scaled by its factor.
std::vector<float> stretched(std::vector<float> rows, std::array<float, 3> factor) {
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] *= factor[i % 3];
  return rows;
}

/// The point of cell coordinates u (cell (i, j, k) spans [i, i + 1) x [j, j + 1) x [k, k + 1)) in user
/// units.
std::array<float, 3> point_at(ExactSurface const& surface, Frame const& frame, std::array<double, 3> u) {
  float p[3];
  for (int a = 0; a < 3; ++a) {
    const double grid_units = surface.empty_cells.origin[a] + u[a] / surface.empty_cells.cells_per_unit;
    p[a] = static_cast<float>(surface.grid.center[a] + grid_units / surface.grid.scale);
  }
  const Vec3 user = frame.point_to_user({p[0], p[1], p[2]});
  return {user.x, user.y, user.z};
}

/// Corners and face centres of every cell of a sparse subset (about 8 per axis): queries exactly on the cells'
/// boundaries, where the mapping to a cell rounds either way.
std::vector<float> cell_boundary_queries(ExactSurface const& surface, Frame const& frame) {
  EmptyCells const& cells = surface.empty_cells;
  std::vector<float> queries;
  std::array<int, 3> stride{};
  for (int a = 0; a < 3; ++a) stride[a] = std::max(1, cells.dims[a] / 8);
  for (int k = 0; k <= cells.dims[2]; k += stride[2]) {
    for (int j = 0; j <= cells.dims[1]; j += stride[1]) {
      for (int i = 0; i <= cells.dims[0]; i += stride[0]) {
        for (std::array<double, 3> u : {std::array<double, 3>{double(i), double(j), double(k)},
                                        {i + 0.5, j + 0.5, double(k)}, {i + 0.5, double(j), k + 0.5},
                                        {double(i), j + 0.5, k + 0.5}}) {
          const std::array<float, 3> p = point_at(surface, frame, u);
          queries.insert(queries.end(), p.begin(), p.end());
        }
      }
    }
  }
  return queries;
}

/// Uniform queries in the box padded by 5 % on each side, queries off the surface by 0.1 % to 1 % of the
/// diagonal, by 1e-7 to 1e-6 of it (within the cells' margin and the grid's snapping), and on cell boundaries.
std::vector<float> queries_for(std::vector<float> const& rows, ExactSurface const& surface, Frame const& frame) {
  query_support::Bounds box = query_support::bounds_of(rows, 9, 3);
  const float diagonal = query_support::diagonal(box);
  for (int a = 0; a < 3; ++a) {
    const float pad = 0.05f * (box.hi[a] - box.lo[a]);
    box.lo[a] -= pad, box.hi[a] += pad;
  }
  std::vector<float> queries = query_support::uniform_queries(box, 3000, 1);
  for (float size : {diagonal, 1e-4f * diagonal}) {
    const std::vector<float> near = query_support::near_surface_queries(rows, true, size, 1500, 2);
    queries.insert(queries.end(), near.begin(), near.end());
  }
  const std::vector<float> boundary = cell_boundary_queries(surface, frame);
  queries.insert(queries.end(), boundary.begin(), boundary.end());
  return queries;
}

/// How many of the queries (user units) lie in empty cells.
std::size_t answered(ExactSurface const& surface, Frame const& frame, std::vector<float> const& queries) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < queries.size(); i += 3) {
    const Vec3 q = frame.query_to_frame({queries[i], queries[i + 1], queries[i + 2]});
    count += surface.empty_cells.value_at(surface.grid, q) != EmptyCells::kNearSurface;
  }
  return count;
}

/// The native engine with cells against its walk, bit for bit, for the automatic ray and each of the six (or
/// only -x when not `every_ray`), and against the kernel for the fixed rays (with the automatic one, the
/// kernel's warps take their majority's ray, which may decide a query on the surface otherwise). The cells
/// must answer a tenth of the queries at least.
void expect_cells_answer_as_the_walk(std::string const& name, std::vector<float> const& rows, bool every_ray) {
  const auto backend = build(rows);
  const ExactSurface surface = surface_with_cells(*backend);
  ASSERT_EQ(surface.edge_count, 0u) << name << " must be closed";
  ASSERT_FALSE(surface.empty_cells.values.empty()) << name;
  const Frame& frame = KorvexBackendTestAccess::frame(*backend);
  const std::vector<float> queries = queries_for(rows, surface, frame);
  EXPECT_GT(answered(surface, frame, queries), queries.size() / 3 / 10) << name;
  for (int direction = kAutomaticRay; direction < (every_ray ? kRayDirections : 1); ++direction) {
    const std::string what = name + ", ray " + std::to_string(direction);
    const std::vector<float> cells = exact_by(Engine::NativeWithCells, *backend, queries, direction);
    query_support::expect_same_bits(cells, exact_by(Engine::Native, *backend, queries, direction), what + ", walk");
    if (direction != kAutomaticRay) {
      query_support::expect_same_bits(cells, exact_by(Engine::Kernel, *backend, queries, direction), what + ", kernel");
    }
  }
}

TEST(ExactCells, AdversarialClosedFixturesGiveTheWalksBits) {
  struct Case {
    std::string name;
    std::vector<float> rows;
  };
  const Case cases[] = {
      {"cube with shared face diagonals", cube_rows(-1.0f, 1.0f, 2)},
      {"inverted cube (winding -1)", reversed(cube_rows(-1.0f, 1.0f, 3))},
      {"nested shells (winding 2)", joined(cube_rows(-1.0f, 1.0f, 3), cube_rows(-0.37f, 0.41f, 2))},
      {"shell inside an inverted shell (winding 0 and -1)",
       joined(reversed(cube_rows(-1.0f, 1.0f, 3)), cube_rows(-0.37f, 0.41f, 2))},
      {"two disjoint spheres", joined(reference::triangle_rows(reference::sphere(0.5, 10, 20, {-0.7, 0, 0})),
                                      reference::triangle_rows(reference::sphere(0.45, 10, 20, {0.7, 0.1, 0})))},
      {"thin slab (a few cells thick)", stretched(cube_rows(-1.0f, 1.0f, 4), {1.0f, 1.0f, 0.03f})},
      {"slab thinner than a cell inside a cube (winding 2)",
       joined(cube_rows(-1.0f, 1.0f, 3), stretched(cube_rows(-0.5f, 0.5f, 4), {1.0f, 1.0f, 1e-3f}))},
      {"tetrahedron (one cluster)", {0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0,  //
                                     0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1}},
  };
  for (Case const& c : cases) expect_cells_answer_as_the_walk(c.name, c.rows, true);
}

TEST(ExactCells, FacesOnAndBesideCellPlanesGiveTheWalksBits) {
  // The cells depend on the box and the triangle count only, so an inner shell moved onto cell planes keeps
  // them: its faces on planes, and about a quarter of a grid unit (half the snapping) to either side.
  const std::vector<float> outer = cube_rows(-1.0f, 1.0f, 3);
  const auto probe = build(joined(outer, cube_rows(-0.25f, 0.25f, 2)));
  const ExactSurface layout = surface_with_cells(*probe);
  const Frame& frame = KorvexBackendTestAccess::frame(*probe);
  ASSERT_TRUE(frame.is_identity());
  const int dims = layout.empty_cells.dims[0];
  ASSERT_GE(dims, 8);
  const auto plane = [&](int i, double units) {
    return point_at(layout, frame, {i + units * layout.empty_cells.cells_per_unit, 0.0, 0.0})[0];
  };
  // The box is a cube and so are the cells: these planes serve every axis.
  const int low = dims * 3 / 8, high = dims - dims * 3 / 8;
  for (double units : {0.0, 0.25, -0.25}) {
    const std::string what = "inner faces " + std::to_string(units) + " grid units off cell planes";
    const std::vector<float> rows = joined(outer, cube_rows(plane(low, units), plane(high, -units), 2));
    const auto backend = build(rows);
    const ExactSurface moved = surface_with_cells(*backend);
    ASSERT_EQ(moved.empty_cells.dims[0], dims);
    ASSERT_EQ(moved.empty_cells.cells_per_unit, layout.empty_cells.cells_per_unit);
    expect_cells_answer_as_the_walk(what, rows, true);
    // Sweeps across the inner faces in eighths of a grid unit (as far as float resolves them), where a cell
    // marked empty too eagerly would answer for a snapped point on the face.
    std::vector<float> sweep;
    for (int step = -16; step <= 16; ++step) {
      for (const int i : {low, high}) {
        const float x = plane(i, units + step / 8.0);
        for (float t : {-0.2f, 0.0f, 0.1f}) sweep.insert(sweep.end(), {x, t, 0.05f, t, x, -0.1f, 0.15f, t, x});
      }
    }
    query_support::expect_same_bits(exact_by(Engine::NativeWithCells, *backend, sweep),
                                    exact_by(Engine::Native, *backend, sweep), what + ", sweeps");
  }
}

TEST(ExactCells, RealClosedMeshesGiveTheWalksBits) {
  for (std::string name : {"armadillo", "bunny00", "elephant"}) {
    const auto mesh = reference::load_off(reference::test_data_path("meshes/" + name + ".off"));
    if (!mesh) GTEST_SKIP() << reference::missing_data_message("meshes/" + name + ".off");
    expect_cells_answer_as_the_walk(name, reference::triangle_rows(*mesh), false);
  }
}

TEST(ExactCells, CountingBoundaryEdgesLeavesTheCellsToTheFirstExactCall) {
  const std::vector<float> rows = cube_rows(-1.0f, 1.0f, 3);
  const auto counted = build(rows);
  EXPECT_EQ(counted->boundary_edge_count(), 0u);
  ExactSurface const* surface = KorvexBackendTestAccess::exact_surface(*counted);
  ASSERT_NE(surface, nullptr);
  EXPECT_TRUE(surface->empty_cells.values.empty());
  const std::vector<float> queries = query_support::uniform_queries({{-1.2f, -1.2f, -1.2f}, {1.2f, 1.2f, 1.2f}}, 500, 5);
  const std::vector<float> values = exact_entry_point(*counted, queries);
  EXPECT_FALSE(surface->empty_cells.values.empty());
  query_support::expect_same_bits(values, exact_entry_point(*build(rows), queries), "counted first");
}

TEST(ExactCells, OpenAndFlatSurfacesGetNoCells) {
  const std::vector<float> flat_pair{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0};
  std::vector<float> open_cube = cube_rows(-1.0f, 1.0f, 3);
  open_cube.resize(open_cube.size() - 9);
  for (auto const& [name, rows] : {std::pair{"hemisphere", reference::triangle_rows(reference::hemisphere(1.0, 8, 16))},
                                   std::pair{"cube without a triangle", open_cube},
                                   std::pair{"closed but flat (two opposite triangles)", flat_pair}}) {
    const auto backend = build(rows);
    EXPECT_TRUE(surface_with_cells(*backend).empty_cells.values.empty()) << name;
    const std::vector<float> queries = query_support::uniform_queries({{-1.2f, -1.2f, -1.2f}, {1.2f, 1.2f, 1.2f}}, 500, 3);
    query_support::expect_same_bits(exact_entry_point(*backend, queries), exact_by(Engine::Native, *backend, queries),
                                    name);
  }
}

TEST(ExactCells, CellsStayWithinTheirBoundsForAnyShapeAndUnits) {
  // Needles whose thin sides round up to one cell, and a cube in tiny and huge units away from the origin
  // (the frame places it) through the entry point, which builds the cells.
  for (float thin : {1e-3f, 1e-8f}) {
    const auto backend = build(stretched(cube_rows(-1.0f, 1.0f, 2), {1.0f, thin, thin}));
    EmptyCells const cells = surface_with_cells(*backend).empty_cells;
    const std::size_t count = std::size_t(cells.dims[0]) * std::size_t(cells.dims[1]) * std::size_t(cells.dims[2]);
    EXPECT_EQ(cells.values.size(), count) << "needle " << thin;
    // Few triangles get about the fewest cells (2^15), not a long row of small ones that each triangle meets.
    EXPECT_LE(count, std::size_t(1) << 16) << "needle " << thin;
  }
  const std::vector<float> unit_queries = exact_support::lattice(exact_support::steps(-1.5f, 1.5f, 9));
  for (auto [scale, offset] : {std::pair{1e-6f, 3e-6f}, std::pair{1e6f, 1e5f}, std::pair{1e12f, 0.0f}}) {
    const auto place = [&](std::vector<float> points) {
      for (float& c : points) c = c * scale + offset;
      return points;
    };
    const auto backend = build(place(cube_rows(-1.0f, 1.0f, 3)));
    const std::vector<float> queries = place(unit_queries);
    query_support::expect_same_bits(exact_entry_point(*backend, queries), exact_by(Engine::Native, *backend, queries),
                                    "scale " + std::to_string(scale));
  }
}

}  // namespace
