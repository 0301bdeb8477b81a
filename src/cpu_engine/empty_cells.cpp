// Building a closed surface's empty cells: cubic cells over its box in grid units, a cell marked near the
// surface when a snapped triangle meets its box padded by a margin (a separating-axis test), the other cells
// joined across shared faces into regions, and one exact query at the centre of a cell of each region. The work
// is bounded per triangle (cells widen until the triangles meet few each, at most kMostRegions walks), and an
// interrupt request is honoured between batches.
#include "empty_cells.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cpu_engine/native_engine.h"
#include "cpu_host/host_parallel.h"
#include "interrupt.h"
#include "kernels/exact_query.h"

namespace korvex::cpu_engine {
namespace {

/// Cells per triangle, and the bounds of the cell count: a lookup is far cheaper than a ray walk, and finer
/// cells answer more of the queries near the surface, at 3 bytes a cell while building and 2 after. (Measured
/// on 15 threads: 52k to 75k triangles take 1.7M to 2.4M cells in about 5 ms, 832k take 4M in about 16 ms.
/// From 16 to 64 cells per triangle, bench_exact's near-surface queries went from 40-59M/s to 53-78M/s on
/// its armadillo and bunny, the uniform ones stayed alike; 32 lies between at half the build of 64.)
constexpr double kCellsPerTriangle = 32.0;
constexpr double kFewestCells = 1 << 15;
constexpr double kMostCells = 1 << 22;
/// The margin around a cell, in grid units: the query's snapping (half a unit) and the rounding of its
/// mapping to a cell and of the overlap test are far below it.
constexpr double kMarginUnits = 4.0;
constexpr double kRelativeMargin = 1e-4;
/// The most cell tests per triangle (the cells its padded bounds meet): large overlapping triangles would each
/// meet a plane of cells, so the cells are widened until the whole surface meets at most this many per
/// triangle (or kFewestCellTests, a few milliseconds, for small surfaces), and the preparation stays linear
/// in the surface.
constexpr double kCellTestsPerTriangle = 64.0;
constexpr double kFewestCellTests = double(1 << 21);
/// The most regions whose value is evaluated (one ray walk each), largest first; the cells of the others
/// answer by a ray walk.
constexpr std::size_t kMostRegions = 4096;
/// Triangles, and region queries, between two checks for an interrupt request.
constexpr std::size_t kTrianglesPerBatch = std::size_t{1} << 15;

/// Cubic cells of `size` grid units covering the surface's box, the first one's low corner at the box's.
struct CellLayout {
  double origin[3];
  double size;
  int dims[3];

  std::size_t count() const { return std::size_t(dims[0]) * std::size_t(dims[1]) * std::size_t(dims[2]); }
  double margin() const { return kMarginUnits + kRelativeMargin * size; }
  double centre(int axis, int i) const { return origin[axis] + (double(i) + 0.5) * size; }
  std::size_t index(int i, int j, int k) const {
    return (std::size_t(k) * std::size_t(dims[1]) + std::size_t(j)) * std::size_t(dims[0]) + std::size_t(i);
  }
};

/// About kCellsPerTriangle cells per triangle within the bounds; a flat or degenerate box gets none.
CellLayout layout_for(ExactGrid const& grid, unsigned triangles) {
  CellLayout layout{};
  double extent[3];
  for (int axis = 0; axis < 3; ++axis) {
    layout.origin[axis] = grid.unrounded(grid.lo[axis], axis);
    extent[axis] = (double(grid.hi[axis]) - double(grid.lo[axis])) * grid.scale;
    if (!(extent[axis] > 0.0 && std::isfinite(extent[axis]))) return layout;
  }
  const double wanted = std::clamp(kCellsPerTriangle * triangles, kFewestCells, kMostCells);
  layout.size = std::cbrt(extent[0] * extent[1] * extent[2] / wanted);
  // A thin box rounds its thin sides up to one cell: widen the cells until their count is near the wanted one
  // (a needle's few long triangles would otherwise meet a long row of small cells each).
  const double most = std::min(2.0 * wanted, kMostCells);
  for (;;) {
    for (int axis = 0; axis < 3; ++axis) layout.dims[axis] = std::max(1, int(std::ceil(extent[axis] / layout.size)));
    if (double(layout.count()) <= most) return layout;
    layout.size *= 1.02;
  }
}

/// The cells whose boxes come within twice the margin of the triangle's bounds: [first, last] on each axis.
void cell_range(GridTriangle const& triangle, CellLayout const& layout, int first[3], int last[3]) {
  const double margin = layout.margin();
  for (int axis = 0; axis < 3; ++axis) {
    const int* v = triangle.v;
    const double lo = std::min({v[axis], v[3 + axis], v[6 + axis]}) - 2.0 * margin - layout.origin[axis];
    const double hi = std::max({v[axis], v[3 + axis], v[6 + axis]}) + 2.0 * margin - layout.origin[axis];
    first[axis] = int(std::clamp(std::floor(lo / layout.size), 0.0, double(layout.dims[axis] - 1)));
    last[axis] = int(std::clamp(std::floor(hi / layout.size), 0.0, double(layout.dims[axis] - 1)));
  }
}

/// The cell tests of all triangles in `layout`, on all cores.
double cell_tests(ExactQueryParams const& surface, CellLayout const& layout) {
  std::vector<double> per_worker(worker_count(), 0.0);
  for_each_chunk(
      surface.num_triangles,
      [&](std::size_t begin, std::size_t end, unsigned worker) {
        double tests = 0.0;
        for (std::size_t t = begin; t < end; ++t) {
          int first[3], last[3];
          cell_range(surface.triangles[t], layout, first, last);
          tests += double(last[0] - first[0] + 1) * double(last[1] - first[1] + 1) * double(last[2] - first[2] + 1);
        }
        per_worker[worker] += tests;
      },
      kElementsPerChunk);
  double total = 0.0;
  for (double tests : per_worker) total += tests;
  return total;
}

/// `layout` with its cells widened until the triangles meet at most kCellTestsPerTriangle cells each on the
/// whole (each meets at most eight once the cells are larger than the margins, so this ends).
CellLayout within_test_budget(ExactQueryParams const& surface, CellLayout layout) {
  const double budget = std::max(kFewestCellTests, kCellTestsPerTriangle * double(surface.num_triangles));
  double extent[3];
  for (int axis = 0; axis < 3; ++axis) extent[axis] = double(layout.dims[axis]) * layout.size;
  while (cell_tests(surface, layout) > budget) {
    layout.size *= 1.5;
    for (int axis = 0; axis < 3; ++axis) layout.dims[axis] = std::max(1, int(std::ceil(extent[axis] / layout.size)));
  }
  return layout;
}

/// Whether the triangle meets the cube of half-width `half` around `centre` (grid units): no separating axis
/// among the cube's axes, the triangle's normal and the nine cross products of edges with cube axes. Near a
/// touch the rounding may say either; the margin in `half` covers that.
bool triangle_meets_cube(GridTriangle const& t, const double centre[3], double half) {
  double v[3][3];
  for (int k = 0; k < 3; ++k) {
    for (int axis = 0; axis < 3; ++axis) v[k][axis] = double(t.v[3 * k + axis]) - centre[axis];
  }
  const auto separates = [&](double x, double y, double z) {
    const double p0 = x * v[0][0] + y * v[0][1] + z * v[0][2];
    const double p1 = x * v[1][0] + y * v[1][1] + z * v[1][2];
    const double p2 = x * v[2][0] + y * v[2][1] + z * v[2][2];
    const double reach = half * (std::fabs(x) + std::fabs(y) + std::fabs(z));
    return std::min({p0, p1, p2}) > reach || std::max({p0, p1, p2}) < -reach;
  };
  if (separates(1, 0, 0) || separates(0, 1, 0) || separates(0, 0, 1)) return false;
  double e[3][3];
  for (int k = 0; k < 3; ++k) {
    for (int axis = 0; axis < 3; ++axis) e[k][axis] = v[(k + 1) % 3][axis] - v[k][axis];
  }
  const double nx = e[0][1] * e[1][2] - e[0][2] * e[1][1];
  const double ny = e[0][2] * e[1][0] - e[0][0] * e[1][2];
  const double nz = e[0][0] * e[1][1] - e[0][1] * e[1][0];
  if (separates(nx, ny, nz)) return false;
  for (auto const& d : e) {  // d x (1, 0, 0), d x (0, 1, 0), d x (0, 0, 1)
    if (separates(0, d[2], -d[1]) || separates(-d[2], 0, d[0]) || separates(d[1], -d[0], 0)) return false;
  }
  return true;
}

/// Per cell, 1 when a triangle meets its padded box; triangles on all cores.
std::vector<std::uint8_t> near_surface(ExactQueryParams const& surface, CellLayout const& layout) {
  std::vector<std::uint8_t> near(layout.count(), 0);
  const double margin = layout.margin();
  const double half = 0.5 * layout.size + margin;
  for (std::size_t batch = 0; batch < surface.num_triangles; batch += kTrianglesPerBatch) {
    throw_if_interrupted();
    const std::size_t batch_size = std::min<std::size_t>(kTrianglesPerBatch, surface.num_triangles - batch);
    for_each_chunk(batch_size, [&](std::size_t begin, std::size_t end, unsigned) {
      for (std::size_t t = batch + begin; t < batch + end; ++t) {
        GridTriangle const& triangle = surface.triangles[t];
        int first[3], last[3];
        cell_range(triangle, layout, first, last);
        for (int k = first[2]; k <= last[2]; ++k) {
          for (int j = first[1]; j <= last[1]; ++j) {
            for (int i = first[0]; i <= last[0]; ++i) {
              const double centre[3] = {layout.centre(0, i), layout.centre(1, j), layout.centre(2, k)};
              if (triangle_meets_cube(triangle, centre, half)) {
                std::atomic_ref<std::uint8_t>(near[layout.index(i, j, k)]).store(1, std::memory_order_relaxed);
              }
            }
          }
        }
      }
    });
  }
  return near;
}

/// Runs of consecutive empty cells along x, row by row (row r holds the cells with j = r % dims[1] and
/// k = r / dims[1]): row r's runs are runs[row_begin[r]] to runs[row_begin[r + 1] - 1], in order of x.
struct EmptyRuns {
  struct Run {
    int begin, end;  ///< cells [begin, end) of the row
  };
  std::vector<std::size_t> row_begin;
  std::vector<Run> runs;
};

/// Calls use(begin, end) for each run of empty cells among the n cells of `row`, in order.
template <class Use>
void for_each_run(const std::uint8_t* row, int n, Use&& use) {
  for (int i = 0; i < n;) {
    if (row[i] != 0) {
      ++i;
      continue;
    }
    const int begin = i;
    while (i < n && row[i] == 0) ++i;
    use(begin, i);
  }
}

/// The runs of all rows, rows on all cores: counted, then written at their offsets.
EmptyRuns empty_runs(std::vector<std::uint8_t> const& near, CellLayout const& layout) {
  const std::size_t rows = std::size_t(layout.dims[1]) * std::size_t(layout.dims[2]);
  const int n = layout.dims[0];
  EmptyRuns result{std::vector<std::size_t>(rows + 1, 0), {}};
  for_each_chunk(rows, [&](std::size_t begin, std::size_t end, unsigned) {
    for (std::size_t r = begin; r < end; ++r) for_each_run(&near[r * n], n, [&](int, int) { ++result.row_begin[r + 1]; });
  });
  for (std::size_t r = 0; r < rows; ++r) result.row_begin[r + 1] += result.row_begin[r];
  result.runs.resize(result.row_begin[rows]);
  for_each_chunk(rows, [&](std::size_t begin, std::size_t end, unsigned) {
    for (std::size_t r = begin; r < end; ++r) {
      std::size_t next = result.row_begin[r];
      for_each_run(&near[r * n], n, [&](int b, int e) { result.runs[next++] = {b, e}; });
    }
  });
  return result;
}

/// Regions of empty cells joined across shared faces: per run its region, and per region the first cell of
/// the first run found in it.
struct Regions {
  std::vector<std::int32_t> of_run;
  std::vector<std::size_t> seed;
};

/// Runs of neighbouring rows (j - 1 and k - 1) that overlap in x share faces: a union-find over the runs.
Regions join_runs(EmptyRuns const& empty, CellLayout const& layout) {
  std::vector<std::int32_t> parent(empty.runs.size());
  for (std::size_t r = 0; r < parent.size(); ++r) parent[r] = static_cast<std::int32_t>(r);
  const auto find = [&](std::int32_t r) {
    while (parent[r] != r) r = parent[r] = parent[parent[r]];
    return r;
  };
  const auto join_rows = [&](std::size_t row, std::size_t other) {
    std::size_t a = empty.row_begin[row], b = empty.row_begin[other];
    while (a < empty.row_begin[row + 1] && b < empty.row_begin[other + 1]) {
      EmptyRuns::Run const &ra = empty.runs[a], &rb = empty.runs[b];
      if (ra.begin < rb.end && rb.begin < ra.end) {
        const std::int32_t x = find(std::int32_t(a)), y = find(std::int32_t(b));
        parent[std::max(x, y)] = std::min(x, y);
      }
      (ra.end < rb.end ? a : b) += 1;
    }
  };
  const std::size_t per_plane = std::size_t(layout.dims[1]);
  const std::size_t rows = empty.row_begin.size() - 1;
  for (std::size_t row = 0; row < rows; ++row) {
    if (row % per_plane != 0) join_rows(row, row - 1);
    if (row >= per_plane) join_rows(row, row - per_plane);
  }
  // The smaller index is always the root, so a region's root is its first run and is labelled first.
  Regions regions{std::vector<std::int32_t>(parent.size()), {}};
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t r = empty.row_begin[row]; r < empty.row_begin[row + 1]; ++r) {
      const std::int32_t root = find(std::int32_t(r));
      if (std::size_t(root) == r) {
        regions.of_run[r] = static_cast<std::int32_t>(regions.seed.size());
        regions.seed.push_back(row * std::size_t(layout.dims[0]) + std::size_t(empty.runs[r].begin));
      } else {
        regions.of_run[r] = regions.of_run[std::size_t(root)];
      }
    }
  }
  return regions;
}

/// The regions to evaluate: the kMostRegions with the most cells (ties by order), in order.
std::vector<std::size_t> largest_regions(EmptyRuns const& empty, Regions const& regions) {
  std::vector<std::size_t> cells(regions.seed.size(), 0);
  for (std::size_t r = 0; r < empty.runs.size(); ++r) {
    cells[std::size_t(regions.of_run[r])] += std::size_t(empty.runs[r].end - empty.runs[r].begin);
  }
  std::vector<std::size_t> chosen(regions.seed.size());
  for (std::size_t r = 0; r < chosen.size(); ++r) chosen[r] = r;
  if (chosen.size() > kMostRegions) {
    std::stable_sort(chosen.begin(), chosen.end(), [&](std::size_t a, std::size_t b) { return cells[a] > cells[b]; });
    chosen.resize(kMostRegions);
    std::sort(chosen.begin(), chosen.end());
  }
  return chosen;
}

/// The winding number of each region by one exact query at its seed cell's centre, or kNearSurface when that
/// query does not give an integer of 16 bits, its point (the centre rounded to float) does not map back into
/// the seed cell, or the region is not among `chosen`. Queries in batches, with a check for an interrupt
/// request between them.
std::vector<std::int16_t> region_values(ExactQueryParams const& surface, CellLayout const& layout,
                                        EmptyCells const& cells, std::vector<std::size_t> const& seeds,
                                        std::vector<std::size_t> const& chosen) {
  std::vector<Vec3> points(chosen.size());
  std::vector<float> values(chosen.size());
  for (std::size_t c = 0; c < chosen.size(); ++c) {
    std::size_t rest = seeds[chosen[c]];
    double at[3];
    for (int axis = 0; axis < 3; ++axis) {
      at[axis] = surface.grid.center[axis] +
                 layout.centre(axis, int(rest % std::size_t(layout.dims[axis]))) / surface.grid.scale;
      rest /= std::size_t(layout.dims[axis]);
    }
    points[c] = {float(at[0]), float(at[1]), float(at[2])};
  }
  constexpr std::size_t kQueriesPerBatch = 256;
  for (std::size_t batch = 0; batch < points.size(); batch += kQueriesPerBatch) {
    throw_if_interrupted();
    ExactQueryParams walk = surface;
    walk.queries = points.data() + batch;
    walk.query_order = nullptr;
    walk.num_queries = static_cast<unsigned>(std::min(kQueriesPerBatch, points.size() - batch));
    walk.empty_cells = nullptr;
    walk.out = values.data() + batch;
    compute_exact_winding_numbers(walk);
  }

  std::vector<std::int16_t> region(seeds.size(), EmptyCells::kNearSurface);
  for (std::size_t c = 0; c < chosen.size(); ++c) {
    const bool integral = std::fabs(values[c]) <= 32767.0f && values[c] == std::rint(values[c]);
    if (integral && cells.cell_of(surface.grid, points[c]) == std::ptrdiff_t(seeds[chosen[c]])) {
      region[chosen[c]] = static_cast<std::int16_t>(values[c]);
    }
  }
  return region;
}

}  // namespace

EmptyCells build_empty_cells(ExactQueryParams const& surface) {
  EmptyCells cells;
  if (surface.num_edges != 0 || surface.num_triangles == 0) return cells;
  const CellLayout fitted = layout_for(surface.grid, surface.num_triangles);
  if (fitted.count() == 0) return cells;
  const CellLayout layout = within_test_budget(surface, fitted);
  for (int axis = 0; axis < 3; ++axis) {
    cells.origin[axis] = layout.origin[axis];
    cells.dims[axis] = layout.dims[axis];
  }
  cells.cells_per_unit = 1.0 / layout.size;
  const std::vector<std::uint8_t> near = near_surface(surface, layout);
  const EmptyRuns empty = empty_runs(near, layout);
  const Regions regions = join_runs(empty, layout);
  throw_if_interrupted();
  const std::vector<std::int16_t> value =
      region_values(surface, layout, cells, regions.seed, largest_regions(empty, regions));
  cells.values.assign(near.size(), EmptyCells::kNearSurface);
  const std::size_t n = std::size_t(layout.dims[0]);
  for_each_chunk(empty.row_begin.size() - 1, [&](std::size_t begin, std::size_t end, unsigned) {
    for (std::size_t row = begin; row < end; ++row) {
      for (std::size_t r = empty.row_begin[row]; r < empty.row_begin[row + 1]; ++r) {
        std::int16_t* first = &cells.values[row * n];
        std::fill(first + empty.runs[r].begin, first + empty.runs[r].end, value[std::size_t(regions.of_run[r])]);
      }
    }
  });
  return cells;
}

}  // namespace korvex::cpu_engine
