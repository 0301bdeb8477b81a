// Build time of a backend from 10^2 (where the fixed cost of a build shows) to 10^6 triangles and points, and
// the device memory the built backend keeps per primitive.
//   bench_build [max_primitives]
// Triangles are a latitude-longitude sphere, points a Fibonacci sphere with area-scaled normals; the inputs are
// in device memory before the clock starts, and a build counts as done when its stream has drained.
#include <cuda_runtime.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "bench_support.h"
#include "korvex_cuda.h"

namespace {

using bench::best_seconds;
using bench::sphere_triangles;
using bench::to_device;

// `count` points of a Fibonacci unit sphere and their outward normals scaled by 4π / count.
void sphere_points(std::size_t count, std::vector<float>& positions, std::vector<float>& normals) {
  const double golden = std::numbers::pi * (3.0 - std::sqrt(5.0)), area = 4.0 * std::numbers::pi / count;
  for (std::size_t i = 0; i < count; ++i) {
    const double z = 1.0 - 2.0 * (i + 0.5) / count, ring = std::sqrt(1.0 - z * z);
    const double p[3] = {ring * std::cos(golden * i), ring * std::sin(golden * i), z};
    for (double c : p) positions.push_back(float(c)), normals.push_back(float(area * c));
  }
}

// Keeps the factories' trace lines out of the table while it lives.
class SilencedStdout {
 public:
  SilencedStdout() : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~SilencedStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

template <class T>
void report(const char* kind, std::size_t n, const std::function<std::unique_ptr<KorvexBackend<T>>()>& create) {
  std::unique_ptr<KorvexBackend<T>> backend;
  const double seconds = best_seconds([&] {
    const SilencedStdout silenced;
    backend = create();
    cudaDeviceSynchronize();  // the end of the build
  });
  std::printf("%-10s %10zu %12.4f %14.3g %16.1f\n", kind, n, seconds, n / seconds,
              double(backend_device_bytes<T>(n)) / n);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t max_primitives = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  std::printf("%-10s %10s %12s %14s %16s\n", "input", "primitives", "build [s]", "primitives/s", "bytes/primitive");
  for (std::size_t n = 100; n <= max_primitives; n *= 10) {
    float* triangles = to_device(sphere_triangles(n));
    std::vector<float> positions, normals;
    sphere_points(n, positions, normals);
    float* device_positions = to_device(positions);
    float* device_normals = to_device(normals);
    std::fflush(stdout);
    report<Triangle>("triangles", n, [&] { return KorvexBackend<Triangle>::CreateFromTriangles(triangles, n, 0); });
    report<PointNormal>("points", n, [&] {
      return KorvexBackend<PointNormal>::CreateFromPoints(device_positions, device_normals, n, 0);
    });
    cudaFree(triangles);
    cudaFree(device_positions);
    cudaFree(device_normals);
  }
}
