// The native exact path's vector forms against the scalar predicates: the boundary term over eight edges at a
// time must give the scalar sum's bits (random edges over the whole grid, and grid-aligned edges whose
// determinants vanish, with queries on endpoints, on rays through them and at the lanes' query limit), and
// the float comparisons of the cluster bounds must decide as the integer ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cpu_engine/boundary_term_avx2.h"

namespace {

using korvex::cpu_engine::kLaneQueryLimit;

constexpr int kVertexLimit = (1 << kExactGridBits) - 1;

double scalar_half_angles(std::vector<BoundaryEdge> const& edges, int direction, GridPoint const& q) {
  return with_ray_direction(direction, [&](auto d) {
    double sum = 0.0;
    for (BoundaryEdge const& e : edges) sum += edge_half_angle<decltype(d)::value>(e, q);
    return sum;
  });
}

BoundaryEdge edge(std::array<int, 3> a, std::array<int, 3> b, int weight) {
  return {{a[0], a[1], a[2]}, {b[0], b[1], b[2]}, weight};
}

std::vector<BoundaryEdge> random_edges(unsigned count, int limit, std::mt19937& rng) {
  std::uniform_int_distribution<int> coordinate(-limit, limit);
  std::uniform_int_distribution<int> weight(-3, 3);
  std::vector<BoundaryEdge> edges;
  for (unsigned i = 0; i < count; ++i) {
    const int w = weight(rng);
    edges.push_back(edge({coordinate(rng), coordinate(rng), coordinate(rng)},
                         {coordinate(rng), coordinate(rng), coordinate(rng)}, w == 0 ? 2 : w));
  }
  return edges;
}

/// Edges of a small integer lattice along the axes and the diagonals: many are parallel to a ray, and rays
/// from lattice queries run through their endpoints and along them.
std::vector<BoundaryEdge> lattice_edges() {
  std::vector<BoundaryEdge> edges;
  const int steps[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}, {1, 0, 1}, {1, -1, 1}};
  for (int x = -1; x <= 1; ++x) {
    for (int y = -1; y <= 1; ++y) {
      for (auto const& s : steps) edges.push_back(edge({x, y, 0}, {x + s[0], y + s[1], s[2]}, 1));
    }
  }
  edges.push_back(edge({kVertexLimit, -kVertexLimit, kVertexLimit}, {-kVertexLimit, kVertexLimit, -kVertexLimit}, 2));
  return edges;
}

std::vector<GridPoint> lattice_queries() {
  std::vector<GridPoint> queries;
  for (std::int64_t x : {-2, -1, 0, 1, 2}) {
    for (std::int64_t y : {-2, -1, 0, 1, 2}) {
      for (std::int64_t z : {-1, 0, 1}) queries.push_back({x, y, z});
    }
  }
  const std::int64_t far = kLaneQueryLimit;
  for (GridPoint q : {GridPoint{far, far, far}, GridPoint{-far, 0, 1}, GridPoint{0, -far, far}, GridPoint{far, 1, 0}}) {
    queries.push_back(q);
  }
  return queries;
}

TEST(CpuEngineExactLanes, BoundaryTermHasTheScalarBits) {
  if (!korvex::cpu_engine::avx2_boundary_term_available()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
  std::mt19937 rng(7);
  struct Case {
    std::string name;
    std::vector<BoundaryEdge> edges;
    std::vector<GridPoint> queries;
  };
  std::vector<GridPoint> random_queries = lattice_queries();
  std::uniform_int_distribution<std::int64_t> near(-(std::int64_t(1) << 25), std::int64_t(1) << 25);
  std::uniform_int_distribution<std::int64_t> anywhere(-kLaneQueryLimit, kLaneQueryLimit);
  for (int i = 0; i < 200; ++i) random_queries.push_back({near(rng), near(rng), near(rng)});
  for (int i = 0; i < 100; ++i) random_queries.push_back({anywhere(rng), anywhere(rng), anywhere(rng)});
  std::vector<BoundaryEdge> whole_grid = random_edges(61, kVertexLimit, rng);
  std::vector<GridPoint> on_endpoints;
  for (BoundaryEdge const& e : whole_grid) {
    on_endpoints.push_back(e.start());
    on_endpoints.push_back({e.end().x + 5, e.end().y, e.end().z});  // a ray along x meets the endpoint
    on_endpoints.push_back({e.end().x, e.end().y - 5, e.end().z});  // and one along y
  }
  const Case cases[] = {
      {"random edges over the whole grid", whole_grid, random_queries},
      {"random edges, queries on and in line with their endpoints", whole_grid, on_endpoints},
      {"small random edges (fewer than eight)", random_edges(5, 4, rng), lattice_queries()},
      {"grid-aligned lattice edges", lattice_edges(), lattice_queries()},
  };
  for (Case const& c : cases) {
    const korvex::cpu_engine::BoundaryEdgeLanes lanes(c.edges.data(), c.edges.size());
    for (int direction = 0; direction < kRayDirections; ++direction) {
      int differing = 0;
      for (GridPoint const& q : c.queries) {
        const double expected = scalar_half_angles(c.edges, direction, q);
        const double lanes_sum = korvex::cpu_engine::avx2_boundary_half_angles(lanes, direction, q);
        if (lanes_sum != expected && differing++ < 3) {
          ADD_FAILURE() << c.name << ", ray " << direction << ", query (" << q.x << ", " << q.y << ", " << q.z
                        << "): lanes " << lanes_sum << ", scalar " << expected;
        }
      }
    }
  }
}

TEST(CpuEngineExactLanes, FloatBoundsDecideAsTheIntegers) {
  // Bounds are vertex grid coordinates (exact in float); queries reach ±2^35, where float rounds them.
  std::mt19937 rng(3);
  std::vector<std::int64_t> bounds{-kVertexLimit, -kVertexLimit + 1, -1, 0, 1, kVertexLimit - 1, kVertexLimit};
  std::uniform_int_distribution<int> vertex(-kVertexLimit, kVertexLimit);
  for (int i = 0; i < 50; ++i) bounds.push_back(vertex(rng));
  std::vector<std::int64_t> queries;
  const std::int64_t q_limit = std::int64_t(1) << (kExactGridBits + 11);
  std::uniform_int_distribution<std::int64_t> query(-q_limit, q_limit);
  for (std::int64_t b : bounds) {
    for (std::int64_t d : {-2, -1, 0, 1, 2}) queries.push_back(b + d);
  }
  for (std::int64_t big : {std::int64_t(1) << 24, (std::int64_t(1) << 24) + 1, q_limit}) {
    queries.push_back(big);
    queries.push_back(-big);
  }
  for (int i = 0; i < 200; ++i) queries.push_back(query(rng));
  for (std::int64_t b : bounds) {
    const float bound = static_cast<float>(b);
    ASSERT_EQ(static_cast<std::int64_t>(bound), b);
    for (std::int64_t q : queries) {
      const float rounded = static_cast<float>(q);
      ASSERT_EQ(rounded >= bound, q >= b) << q << " against " << b;
      ASSERT_EQ(rounded <= bound, q <= b) << q << " against " << b;
    }
  }
}

}  // namespace
