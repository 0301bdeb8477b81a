// compute on one surface and one query set through the full entry point, for profiles (callgrind's
// instruction counts per query repeat on a noisy machine), and the traversal's work per query: nodes visited,
// expansions evaluated and exact primitive terms, counted by walking the tree with the traversal's rules.
//   bench_cpu_engine_work <mesh.off> <triangles|points> <uniform|near> <queries> [repeats]
// `points` turns the mesh into a point cloud: each triangle's centroid with its area-weighted normal.
#include <cuda_runtime.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kernels/traversal_rules.h"
#include "korvex_cuda.h"

namespace {

struct Work {
  double nodes = 0, internal_expansions = 0, cluster_expansions = 0, exact_clusters = 0;
};

/// Adds one query's traversal work to `work`.
template <class T>
void count_query(traversal_rules::QueryRules<T> const& rules, Vec3 const& q, Work& work) {
  std::vector<unsigned> stack{0};
  while (!stack.empty()) {
    const unsigned n = stack.back();
    stack.pop_back();
    ++work.nodes;
    BVH8Node const& node = rules.tree.nodes[n];
    if (rules.far(q, node.getAABB())) {
      ++work.internal_expansions;
      continue;
    }
    traversal_rules::for_each_child(
        node,
        [&](unsigned slot) {
          const unsigned j = rules.tree.leaf_pointers[n].leaf_index[slot];
          ++(rules.far(q, rules.tree.leaf_aabbs[j]) ? work.cluster_expansions : work.exact_clusters);
        },
        [&](unsigned child) { stack.push_back(child); });
  }
}

template <class T>
void run(KorvexBackend<T> const& backend, std::vector<float> const& queries, float beta, int repeats) {
  const std::size_t q = queries.size() / 3;
  float* device_queries = bench::to_device(queries);
  const double seconds = bench::best_seconds([&] {
    for (int r = 0; r < repeats; ++r) {
      const CudaUniquePtr out = backend.compute(device_queries, q, beta, 0.004f, 0);
      cudaDeviceSynchronize();
    }
  });
  std::printf("compute: %.3e queries/s\n", repeats * q / seconds);

  const DeviceBuffer<Vec3> placed = backend.queries_in_frame(reinterpret_cast<const Vec3*>(device_queries), q, 0);
  cudaDeviceSynchronize();
  const float inv_epsilon = 1.0f / backend.epsilon_in_frame(0.004f);
  const traversal_rules::QueryRules<T> rules{backend.tree_view(), beta * beta, inv_epsilon,
                                             T::far_field_reach(inv_epsilon)};
  Work work;
  for (std::size_t i = 0; i < q; ++i) count_query(rules, placed.get()[i], work);
  std::printf("per query: %.1f nodes, %.1f node expansions, %.1f cluster expansions, %.1f exact clusters "
              "(%.0f primitive terms)\n",
              work.nodes / q, work.internal_expansions / q, work.cluster_expansions / q, work.exact_clusters / q,
              32 * work.exact_clusters / q);
  cudaFree(device_queries);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <mesh.off> <triangles|points> <uniform|near> <queries> [repeats]\n", argv[0]);
    return 2;
  }
  const std::vector<float> rows = bench::read_off_triangles(argv[1]);
  if (rows.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const bool points = std::strcmp(argv[2], "points") == 0;
  const std::size_t q = std::strtoull(argv[4], nullptr, 10);
  const int repeats = argc > 5 ? std::atoi(argv[5]) : 1;
  const auto [uniform, near] = bench::query_sets(rows, q);
  std::vector<float> const& queries = std::strcmp(argv[3], "near") == 0 ? near : uniform;
  float* device = bench::to_device(rows);
  if (!points) {
    const auto backend = KorvexBackend<Triangle>::CreateFromTriangles(device, rows.size() / 9, 0);
    run(*backend, queries, 2.3f, repeats);
  } else {
    std::vector<float> centroids, normals;
    for (std::size_t t = 0; t < rows.size(); t += 9) {
      const float* v = &rows[t];
      float e1[3], e2[3];
      for (int k = 0; k < 3; ++k) {
        centroids.push_back((v[k] + v[3 + k] + v[6 + k]) / 3.0f);
        e1[k] = v[3 + k] - v[k];
        e2[k] = v[6 + k] - v[k];
      }
      normals.insert(normals.end(), {0.5f * (e1[1] * e2[2] - e1[2] * e2[1]), 0.5f * (e1[2] * e2[0] - e1[0] * e2[2]),
                                     0.5f * (e1[0] * e2[1] - e1[1] * e2[0])});
    }
    float* p = bench::to_device(centroids);
    float* n = bench::to_device(normals);
    const auto backend = KorvexBackend<PointNormal>::CreateFromPoints(p, n, centroids.size() / 3, 0);
    run(*backend, queries, 2.0f, repeats);
    cudaFree(p);
    cudaFree(n);
  }
  cudaFree(device);
  return 0;
}
