// Queries per second of compute's traversal and of brute_force on the CPU build's two engines, side by side
// in one run: the device kernels on the CPU device, and the native engine in its portable and its fastest
// (AVX2, FMA, F16C) forms.
// Surfaces: a unit sphere of 10^5 triangles and, when tests/data has them, the armadillo mesh and the 20k
// point sphere; queries uniform in the padded box and near the surface (±0.1 % to ±1 % of the diagonal).
//   bench_cpu_engine [native_queries] [kernel_queries]
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "device_buffer.h"
#include "kernels/brute_force.h"
#include "kernels/traversal.h"
#include "korvex_cuda.h"
#include "cpu_engine/native_engine.h"

namespace {

using bench::best_seconds;
using bench::query_sets;
using bench::read_off_triangles;
using bench::to_device;

// Selects the code that answers the queries. Both timing functions branch on `kernels` and hand
// the other two values to form_of.
enum class Engine { kernels, native_portable, native };

/// The native engine's form for one of its two entries.
korvex::cpu_engine::EngineForm form_of(Engine engine) {
  // `kernels` would map to portable here, but the callers ask for a form in their native branch
  // alone.
  return engine == Engine::native ? korvex::cpu_engine::EngineForm::fastest : korvex::cpu_engine::EngineForm::portable;
}

// Times the tree traversal for the first q queries, so user_queries must hold at least 3·q floats.
// Upload, mapping into the backend's frame and buffer setup come before the clock starts; the rate
// therefore leaves out part of what a full compute call costs.
template <class T>
double queries_per_second(KorvexBackend<T> const& backend, std::vector<float> const& user_queries, std::size_t q,
                          Engine engine) {
  float* queries = to_device(std::vector<float>(user_queries.begin(), user_queries.begin() + 3 * q));
  const DeviceBuffer<Vec3> placed = backend.queries_in_frame(reinterpret_cast<const Vec3*>(queries), q, 0);
  std::vector<unsigned> identity(q);
  // The identity order has the engines take the queries as they come, with no sorting by position.
  std::iota(identity.begin(), identity.end(), 0u);
  DeviceBuffer<unsigned> order(q, 0);
  cudaMemcpy(order.get(), identity.data(), q * sizeof(unsigned), cudaMemcpyHostToDevice);
  DeviceBuffer<float> out(q, 0);
  DeviceBuffer<unsigned> counter(1, 0);
  // The engines get the same parameters and output buffers, so a difference in time comes from the
  // engine. Epsilon is given in the surface's units and has to be converted, because the placed
  // queries are in the backend's frame.
  const ComputeWindingNumbersParams<T> params =
      backend.traversal_params(placed.get(), order.get(), static_cast<unsigned>(q), out.get(), counter.get(),
                               std::is_same_v<T, Triangle> ? 2.3f : 2.0f, backend.epsilon_in_frame(0.004f));
  const double seconds = best_seconds([&] {
    if (engine == Engine::kernels) {
      launch_traversal_kernels(params, 0, 0);
    } else {
      korvex::cpu_engine::compute_winding_numbers(params, 0, form_of(engine));
    }
    cudaDeviceSynchronize();
  });
  cudaFree(queries);
  return q / seconds;
}

/// brute_force's queries per second on one engine for the first q queries.
template <class T>
double brute_force_queries_per_second(KorvexBackend<T> const& backend, std::vector<float> const& user_queries,
                                      std::size_t q, Engine engine) {
  float* queries = to_device(std::vector<float>(user_queries.begin(), user_queries.begin() + 3 * q));
  const DeviceBuffer<Vec3> placed = backend.queries_in_frame(reinterpret_cast<const Vec3*>(queries), q, 0);
  DeviceBuffer<float> out(q, 0);
  const auto n = static_cast<unsigned>(backend.point_count());
  // The geometry comes from the backend's tree view, not from the user's input, so queries and
  // epsilon have to be in the backend's frame too.
  const float* geometry = backend.tree_view().geometry.data;
  const float epsilon = backend.epsilon_in_frame(0.004f);
  const double seconds = best_seconds([&] {
    if (engine == Engine::kernels) {
      launch_brute_force_kernel<T>(placed.get(), geometry, static_cast<unsigned>(q), n, out.get(), epsilon, 0);
    } else {
      korvex::cpu_engine::compute_brute_force<T>(placed.get(), geometry, static_cast<unsigned>(q), n, out.get(),
                                                 epsilon, 0, form_of(engine));
    }
    cudaDeviceSynchronize();
  });
  cudaFree(queries);
  return q / seconds;
}

// Prints one row per query set and one for brute_force. The kernels answer kernel_q queries and
// the native engine native_q; the figures stay comparable because each is divided by its own query
// count.
template <class T>
void report(std::string const& name, KorvexBackend<T> const& backend, std::vector<float> const& positions,
            std::size_t native_q, std::size_t kernel_q) {
  const auto [uniform, near] = query_sets(positions, native_q);
  for (auto const& [set, queries] : {std::pair{"uniform", &uniform}, std::pair{"near", &near}}) {
    const double kernels = queries_per_second(backend, *queries, kernel_q, Engine::kernels);
    const double portable = queries_per_second(backend, *queries, native_q, Engine::native_portable);
    const double native = queries_per_second(backend, *queries, native_q, Engine::native);
    std::printf("%-24s %8s %12.3e %12.3e %12.3e %8.1fx\n", name.c_str(), set, kernels, portable, native,
                native / kernels);
  }
  // brute_force on a sample of 2·10^8 / N queries (at least 64).
  const std::size_t sample = std::min(native_q, std::max<std::size_t>(64, 200000000 / backend.point_count()));
  // 100000 primitives give a sample of 2000 queries and 20000 give 10000; above 3125000 primitives
  // the floor of 64 takes over. native_q caps the sample for all engines, and kernel_q caps it
  // once more for the kernels.
  const double kernels = brute_force_queries_per_second(backend, uniform, std::min(sample, kernel_q), Engine::kernels);
  const double portable = brute_force_queries_per_second(backend, uniform, sample, Engine::native_portable);
  const double native = brute_force_queries_per_second(backend, uniform, sample, Engine::native);
  std::printf("%-24s %8s %12.3e %12.3e %12.3e %8.1fx\n", name.c_str(), "brute", kernels, portable, native,
              native / kernels);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t native_q = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const std::size_t kernel_q = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  std::printf("%-24s %8s %12s %12s %12s %9s\n", "surface", "queries", "kernels", "native", "native fast", "speedup");
  std::printf("%-24s %8s %12s %12s %12s\n", "", "", "[q/s]", "[q/s]", "[q/s]");
  // Rows hold nine floats per triangle, three corners of x, y and z, so 900000 floats make 100000
  // triangles. An empty list skips the surface, which is how a mesh that cannot be read drops out.
  const auto run_triangles = [&](std::string const& name, std::vector<float> const& rows) {
    if (rows.empty()) return;
    float* device = to_device(rows);
    const auto backend = KorvexBackend<Triangle>::CreateFromTriangles(device, rows.size() / 9, 0);
    report(name, *backend, rows, native_q, kernel_q);
    cudaFree(device);
  };
  run_triangles("sphere 1e5 triangles", bench::sphere_triangles(100000));
  run_triangles("armadillo.off", read_off_triangles(std::string(KORVEX_TEST_DATA_DIR) + "/meshes/armadillo.off"));

  std::ifstream xyz(std::string(KORVEX_TEST_DATA_DIR) + "/points_3/sphere_20k_normal.xyz");
  std::vector<float> points, positions, normals;
  // A row counts once all six numbers are read; the first short or malformed one ends the loop, so
  // positions and normals stay the same length. If the file is missing, the first read fails and
  // the block below is skipped.
  for (float c[6]; xyz >> c[0] >> c[1] >> c[2] >> c[3] >> c[4] >> c[5];) {
    positions.insert(positions.end(), c, c + 3);
    // The factor assumes 20000 points, whose areas then add up to 12.6, about 4π. A cloud of
    // another size needs another factor.
    for (int k = 3; k < 6; ++k) normals.push_back(c[k] * 6.3e-4f);  // unit normals: area 4π / 20000
  }
  if (!positions.empty()) {
    float* p = to_device(positions);
    float* n = to_device(normals);
    const auto backend = KorvexBackend<PointNormal>::CreateFromPoints(p, n, positions.size() / 3, 0);
    report("sphere_20k_normal.xyz", *backend, positions, native_q, kernel_q);
    cudaFree(p);
    cudaFree(n);
  }
  return 0;
}
