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
void count_query(korvex::traversal_rules::QueryRules<T> const& rules, Vec3 const& q, Work& work) {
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
    korvex::traversal_rules::for_each_child(
        node,
        [&](unsigned slot) {
          const unsigned j = rules.tree.leaf_pointers[n].leaf_index[slot];
          ++(rules.far(q, rules.tree.leaf_aabbs[j]) ? work.cluster_expansions : work.exact_clusters);
        },
        [&](unsigned child) { stack.push_back(child); });
  }
}

/// Prints compute's queries per second over the first `repeats` calls on `queries` (device memory, q points).
template <class T>
void report_speed(KorvexBackend<T> const& backend, const float* queries, std::size_t q, float beta, int repeats) {
  const double seconds = bench::best_seconds([&] {
    for (int r = 0; r < repeats; ++r) {
      const CudaUniquePtr out = backend.compute(queries, q, beta, 0.004f, 0);
      cudaDeviceSynchronize();
    }
  });
  std::printf("compute: %.3e queries/s\n", repeats * q / seconds);
}

/// Prints the traversal's mean work per query (a surface of one cluster has no tree to walk).
template <class T>
void report_work(KorvexBackend<T> const& backend, const float* queries, std::size_t q, float beta) {
  if (backend.point_count() <= korvex::traversal_rules::kClusterSize) return;
  const DeviceBuffer<Vec3> placed = backend.queries_in_frame(reinterpret_cast<const Vec3*>(queries), q, 0);
  cudaDeviceSynchronize();
  const float inv_epsilon = 1.0f / backend.epsilon_in_frame(0.004f);
  const korvex::traversal_rules::QueryRules<T> rules{backend.tree_view(), beta * beta, inv_epsilon,
                                                     T::far_field_reach(inv_epsilon)};
  Work work;
  for (std::size_t i = 0; i < q; ++i) count_query(rules, placed.get()[i], work);
  std::printf("per query: %.1f nodes, %.1f node expansions, %.1f cluster expansions, %.1f exact clusters "
              "(%.0f primitive terms)\n",
              work.nodes / q, work.internal_expansions / q, work.cluster_expansions / q, work.exact_clusters / q,
              32 * work.exact_clusters / q);
}

template <class T>
void run(KorvexBackend<T> const& backend, std::vector<float> const& queries, float beta, int repeats) {
  float* device_queries = bench::to_device(queries);
  report_speed(backend, device_queries, queries.size() / 3, beta, repeats);
  report_work(backend, device_queries, queries.size() / 3, beta);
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
