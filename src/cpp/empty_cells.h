#pragma once
// A closed surface's winding number is an integer constant on every connected region of space that the surface
// does not touch. A regular grid of cells over the surface's box keeps, for each cell that no snapped triangle
// comes near, the value of the region it lies in, so that an exact query there is a lookup instead of a ray
// walk. Cells sharing a face and both empty lie in one region; one exact query per region of such cells gives
// its value. Built for the native engine only; the kernel does not read it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "exact_predicates.h"
#include "vec3.h"

namespace korvex {

/// Cubic cells over a closed surface's box in grid units, x fastest, each with its region's winding number or
/// kNearSurface. Without cells (an open surface, or none built) every lookup gives kNearSurface.
struct EmptyCells {
  /// A cell that a triangle comes near, or whose region's value is not known: the ray walk answers there.
  static constexpr std::int16_t kNearSurface = INT16_MIN;

  /// Grid coordinates (unrounded) of the first cell's low corner, and cells per grid unit.
  double origin[3] = {0.0, 0.0, 0.0};
  double cells_per_unit = 0.0;
  int dims[3] = {0, 0, 0};
  std::vector<std::int16_t> values;

  /// The cell holding the query's grid coordinate before rounding (`grid` is the surface's), or -1 outside
  /// the cells (for NaN too). The query's snapped point lies within half a grid unit and a rounding of it,
  /// which the empty cells' margin covers.
  std::ptrdiff_t cell_of(ExactGrid const& grid, Vec3 const& q) const {
    const float c[3] = {q.x, q.y, q.z};
    std::ptrdiff_t cell = 0;
    for (int axis = 2; axis >= 0; --axis) {
      const double u = (grid.unrounded(c[axis], axis) - origin[axis]) * cells_per_unit;
      if (!(u >= 0.0 && u < double(dims[axis]))) return -1;
      cell = cell * dims[axis] + static_cast<std::ptrdiff_t>(u);
    }
    return cell;
  }

  /// The winding number at q when it lies in an empty cell, else kNearSurface.
  std::int16_t value_at(ExactGrid const& grid, Vec3 const& q) const {
    const std::ptrdiff_t cell = cell_of(grid, q);
    return cell < 0 ? kNearSurface : values[static_cast<std::size_t>(cell)];
  }
};

}  // namespace korvex
