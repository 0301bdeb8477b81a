// The native exact path's vector forms against the scalar predicates: the boundary term's near edges four at a
// time, added leaf by leaf into the lanes' products, must give the scalar sum to rounding, never a turn off
// (random edges of weights ±1 and more, lattice edges whose rays run through endpoints and along edges, where
// the lanes hand over to the scalar form, and far queries whose long products need rescaling), and the float
// comparisons of the cluster bounds must decide as the integer ones.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "cpu_engine/near_edges_avx2.h"
#include "exact_predicates.h"
#include "query/boundary_term.h"

namespace {

constexpr int kVertexLimit = (1 << kExactGridBits) - 1;

/// An edge between lattice points of spacing `step` (surface units), its grid coordinates those of the lattice.
BoundaryEdge lattice_edge(std::array<int, 3> a, std::array<int, 3> b, int weight, double step) {
  BoundaryEdge e{{a[0], a[1], a[2]}, {b[0], b[1], b[2]}, weight, {}, {}};
  for (int k = 0; k < 3; ++k) {
    e.from[k] = float(a[k] * step);
    e.to[k] = float(b[k] * step);
  }
  return e;
}

TEST(CpuEngineExactLanes, NearEdgesAgreeWithTheScalarSum) {
  if (!korvex::cpu_engine::avx2_near_edges_available()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
  const double step = 1.0 / 1024.0;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> coordinate(-40, 40);
  std::vector<BoundaryEdge> edges;
  const int weights[] = {1, -1, 2, 1, -1, -3};
  for (int i = 0; i < 37; ++i) {
    edges.push_back(lattice_edge({coordinate(rng), coordinate(rng), coordinate(rng)},
                                 {coordinate(rng), coordinate(rng), coordinate(rng)}, weights[i % 6], step));
  }
  const int steps[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}, {1, -1, 1}};
  for (int x = -1; x <= 1; ++x) {
    for (auto const& s : steps) edges.push_back(lattice_edge({x, 0, 0}, {x + s[0], s[1], s[2]}, 1, step));
  }
  std::vector<std::array<int, 3>> queries;
  for (int x : {-2, 0, 3}) {
    for (int y : {-1, 0, 1}) {
      for (int z : {-1, 0, 2}) queries.push_back({x, y, z});
    }
  }
  for (int i = 0; i < 60; ++i) queries.push_back({coordinate(rng), coordinate(rng), coordinate(rng)});
  queries.push_back({300000, -200000, 100000});
  queries.push_back({-3000000, 10, -20});
  for (int direction = 0; direction < kRayDirections; ++direction) {
    for (auto const& c : queries) {
      const GridPoint g{c[0], c[1], c[2]};
      const RealPoint q{c[0] * step, c[1] * step, c[2] * step};
      for (unsigned count : {1u, 3u, unsigned(edges.size())}) {
        const auto [scalar, vector] = with_ray_direction(direction, [&](auto d) {
          constexpr int kDirection = decltype(d)::value;
          korvex::cpu_engine::NearEdgesInLanes lanes{true};
          double sum = 0.5;
          for (unsigned leaf = 0; leaf < count; leaf += kBoundaryLeafEdges) {
            const unsigned in_leaf = count - leaf < kBoundaryLeafEdges ? count - leaf : kBoundaryLeafEdges;
            sum = lanes.add<kDirection>(sum, edges.data() + leaf, in_leaf, g, q, step);
          }
          return std::array<double, 2>{korvex::query::EdgeByEdge{}.add<kDirection>(0.5, edges.data(), count, g, q, step),
                                       lanes.finish(sum)};
        });
        ASSERT_NEAR(vector, scalar, 1e-12) << "ray " << direction << ", query (" << c[0] << ", " << c[1] << ", "
                                           << c[2] << "), " << count << " edges";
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
