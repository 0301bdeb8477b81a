// Building a closed surface's empty cells: cubic cells over its box in grid units, a cell marked near the
// surface when a snapped triangle meets its box padded by a margin (a separating-axis test), the other cells
// joined across shared faces into regions, and one exact query at the centre of a cell of each region.
#include "empty_cells.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cpu_engine/native_engine.h"
#include "cpu_host/host_parallel.h"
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
  for_each_chunk(surface.num_triangles, [&](std::size_t begin, std::size_t end, unsigned) {
    for (std::size_t t = begin; t < end; ++t) {
      GridTriangle const& triangle = surface.triangles[t];
      int first[3], last[3];  // the cells whose boxes come within twice the margin of the triangle's bounds
      for (int axis = 0; axis < 3; ++axis) {
        const int* v = triangle.v;
        const double lo = std::min({v[axis], v[3 + axis], v[6 + axis]}) - 2.0 * margin - layout.origin[axis];
        const double hi = std::max({v[axis], v[3 + axis], v[6 + axis]}) + 2.0 * margin - layout.origin[axis];
        first[axis] = int(std::clamp(std::floor(lo / layout.size), 0.0, double(layout.dims[axis] - 1)));
        last[axis] = int(std::clamp(std::floor(hi / layout.size), 0.0, double(layout.dims[axis] - 1)));
      }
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

/// The winding number of each region by one exact query at its seed cell's centre, or kNearSurface when that
/// query does not give an integer of 16 bits or its point (the centre rounded to float) does not map back
/// into the seed cell.
std::vector<std::int16_t> region_values(ExactQueryParams const& surface, CellLayout const& layout,
                                        EmptyCells const& cells, std::vector<std::size_t> const& seeds) {
  std::vector<Vec3> points(seeds.size());
  std::vector<float> values(seeds.size());
  for (std::size_t r = 0; r < seeds.size(); ++r) {
    std::size_t rest = seeds[r];
    double at[3];
    for (int axis = 0; axis < 3; ++axis) {
      at[axis] = surface.grid.center[axis] +
                 layout.centre(axis, int(rest % std::size_t(layout.dims[axis]))) / surface.grid.scale;
      rest /= std::size_t(layout.dims[axis]);
    }
    points[r] = {float(at[0]), float(at[1]), float(at[2])};
  }
  ExactQueryParams walk = surface;
  walk.queries = points.data();
  walk.query_order = nullptr;
  walk.num_queries = static_cast<unsigned>(points.size());
  walk.empty_cells = nullptr;
  walk.out = values.data();
  compute_exact_winding_numbers(walk);

  std::vector<std::int16_t> region(seeds.size(), EmptyCells::kNearSurface);
  for (std::size_t r = 0; r < seeds.size(); ++r) {
    const bool integral = std::fabs(values[r]) <= 32767.0f && values[r] == std::rint(values[r]);
    if (integral && cells.cell_of(surface.grid, points[r]) == std::ptrdiff_t(seeds[r])) {
      region[r] = static_cast<std::int16_t>(values[r]);
    }
  }
  return region;
}

}  // namespace

EmptyCells build_empty_cells(ExactQueryParams const& surface) {
  EmptyCells cells;
  if (surface.num_edges != 0 || surface.num_triangles == 0) return cells;
  const CellLayout layout = layout_for(surface.grid, surface.num_triangles);
  if (layout.count() == 0) return cells;
  for (int axis = 0; axis < 3; ++axis) {
    cells.origin[axis] = layout.origin[axis];
    cells.dims[axis] = layout.dims[axis];
  }
  cells.cells_per_unit = 1.0 / layout.size;
  const std::vector<std::uint8_t> near = near_surface(surface, layout);
  const EmptyRuns empty = empty_runs(near, layout);
  const Regions regions = join_runs(empty, layout);
  const std::vector<std::int16_t> value = region_values(surface, layout, cells, regions.seed);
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
