#pragma once
// Test support for closest points: the answers of a batch as host arrays, and the query set of the tests (uniform,
// near the surface, and special ones).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "reference/loaders.h"
#include "reference/meshes.h"
#include "test_query_support.h"

namespace closest_point_support {

/// The answers of a query batch, downloaded.
struct Answers {
  std::vector<float> distance, point, barycentric;
  std::vector<std::int64_t> primitive;
};

/// Uniform queries in the padded box, near-surface ones, and special ones: NaN, very far, and the rows' first
/// corners (`triangles`: rows of 9 floats, otherwise of 6).
inline std::vector<float> query_set(std::vector<float> const& rows, bool triangles, unsigned q, unsigned seed) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> queries = query_support::padded_box_and_near_queries(rows, triangles, q, seed);
  queries.insert(queries.end(), {kNan, 0, 0, 1e30f, -1e30f, 1e30f, 0, 0, 0});
  for (std::size_t r = 0; r < std::min<std::size_t>(rows.size(), 40 * 9); r += triangles ? 9 : 6) {
    queries.insert(queries.end(), rows.begin() + r, rows.begin() + r + 3);
  }
  return queries;
}

/// The triangle rows of a test-data mesh, or none when the data is missing.
inline std::optional<std::vector<float>> mesh_rows(const char* name) {
  const auto mesh = reference::load_off(reference::test_data_path(std::string("meshes/") + name + ".off"));
  if (!mesh) return std::nullopt;
  return reference::triangle_rows(*mesh);
}

}  // namespace closest_point_support
