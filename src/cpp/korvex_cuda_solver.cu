// The normal solver: the scaled normals of a point cloud whose winding numbers best meet given values at the
// points and at extra points, by conjugate gradients on the normal equations of the weighted least-squares
// problem (CGLS; Björck 1996). Its products are the engine's own: the winding numbers at the constraint points
// of the cloud with the current normals, and the normals' vector-Jacobian product there, whose trees over the
// constraint points are those of vjp. The iteration runs on the host in double, in a fixed order, so the
// solution does not depend on the device's threads.
#include <cmath>
#include <stdexcept>
#include <vector>

#include "korvex_cuda.h"

namespace {

/// Far-field accuracy of the solver's products: beta 4 keeps them within about 1e-4 of the exact sums, so the
/// two stay transposes of each other well below the tolerance.
constexpr float kSolverBeta = 4.0f;
/// The iteration stops when |Aᵀ W r| falls below this fraction of its first value, or after kMaxIterations.
constexpr double kSolverTolerance = 3e-3;
constexpr std::size_t kMaxSolverIterations = 500;

double squared_norm(std::vector<double> const& v) {
  double sum = 0.0;
  for (double x : v) sum += x * x;
  return sum;
}

std::vector<float> download_floats(const float* device_values, std::size_t n) {
  std::vector<float> host(n);
  if (n > 0) KORVEX_CUDA_CHECK(cudaMemcpy(host.data(), device_values, n * sizeof(float), cudaMemcpyDeviceToHost));
  return host;
}

}  // namespace

template <class T>
void KorvexBackend<T>::solve_for_normals(const float* extra_points, std::size_t k, const float* extra_wn,
                                         const float* pc_wn, float alpha_extra) {
  if constexpr (std::is_same_v<T, Triangle>) {
    throw std::runtime_error("solve_for_normals solves for the normals of a point cloud, not of triangles.");
  } else {
    if (!(alpha_extra >= 0.0f) || !std::isfinite(alpha_extra)) {
      throw std::runtime_error("alpha_extra must be a finite number of at least 0.");
    }
    CudaDeviceGuard guard(device);
    KORVEX_CUDA_CHECK(cudaStreamSynchronize(stream));  // the build
    const std::size_t n = count, m = n + k;
    // The constraint points: the cloud's points (input order, user units), then the extra points.
    DeviceBuffer<Vec3> constraints(m, nullptr), normals(n, nullptr);
    for_each_index(nullptr, n,
                   PointsInUserOrder{tree_view().geometry, sorted_indices.get(), frame, constraints.get(),
                                     normals.get()});
    if (k > 0) {
      KORVEX_CUDA_CHECK(cudaMemcpy(constraints.get() + n, extra_points, k * sizeof(Vec3), cudaMemcpyDeviceToDevice));
    }
    const float* constraint_data = reinterpret_cast<const float*>(constraints.get());
    const float* positions = constraint_data;
    // Rows weighted by the square roots of their weights: 1 at the points, alpha_extra at the extra points.
    std::vector<double> root_weight(m, 1.0);
    for (std::size_t i = n; i < m; ++i) root_weight[i] = std::sqrt(double(alpha_extra));
    std::vector<double> residual(m);
    const std::vector<float> point_targets = download_floats(pc_wn, n), extra_targets = download_floats(extra_wn, k);
    for (std::size_t i = 0; i < m; ++i) {
      residual[i] = root_weight[i] * (i < n ? point_targets[i] : extra_targets[i - n]);
    }
    // W^½ A x: the winding numbers at the constraint points of the cloud with normals x.
    const auto apply = [&](std::vector<double> const& x) {
      std::vector<float> values(x.begin(), x.end());
      KORVEX_CUDA_CHECK(cudaMemcpy(normals.get(), values.data(), values.size() * sizeof(float), cudaMemcpyHostToDevice));
      const auto cloud = KorvexBackend<PointNormal>::create_quietly(positions, reinterpret_cast<float*>(normals.get()),
                                                                    n, device);
      const std::vector<float> w = download_floats(cloud->compute(constraint_data, m, kSolverBeta, -1.0f, 0).get(), m);
      std::vector<double> result(m);
      for (std::size_t i = 0; i < m; ++i) result[i] = root_weight[i] * w[i];
      return result;
    };
    // Aᵀ W^½ y: the normals' vector-Jacobian product at the constraint points.
    const auto apply_transpose = [&](std::vector<double> const& y) {
      std::vector<float> weighted(m);
      for (std::size_t i = 0; i < m; ++i) weighted[i] = static_cast<float>(root_weight[i] * y[i]);
      DeviceBuffer<float> grad_output(m, nullptr);
      KORVEX_CUDA_CHECK(cudaMemcpy(grad_output.get(), weighted.data(), m * sizeof(float), cudaMemcpyHostToDevice));
      const SurfaceGradients products = vjp(constraint_data, m, grad_output.get(), kSolverBeta, -1.0f, 0, false);
      const std::vector<float> d = download_floats(products.normals.get(), 3 * n);
      return std::vector<double>(d.begin(), d.end());
    };

    korvex::SolverReport report;
    report.initial_residual = std::sqrt(squared_norm(residual));
    std::vector<double> x(3 * n, 0.0);
    std::vector<double> s = apply_transpose(residual);
    std::vector<double> direction = s;
    double gamma = squared_norm(s);
    const double first_gamma = gamma;
    report.converged = !(gamma > 0.0);
    while (!report.converged && report.iterations < kMaxSolverIterations) {
      const std::vector<double> q = apply(direction);
      const double delta = squared_norm(q);
      if (!(delta > 0.0)) break;
      const double step = gamma / delta;
      for (std::size_t i = 0; i < x.size(); ++i) x[i] += step * direction[i];
      for (std::size_t i = 0; i < m; ++i) residual[i] -= step * q[i];
      ++report.iterations;
      s = apply_transpose(residual);
      const double next_gamma = squared_norm(s);
      report.converged = next_gamma <= kSolverTolerance * kSolverTolerance * first_gamma;
      const double ratio = next_gamma / gamma;
      for (std::size_t i = 0; i < x.size(); ++i) direction[i] = s[i] + ratio * direction[i];
      gamma = next_gamma;
    }
    report.residual = std::sqrt(squared_norm(residual));

    // The tree rebuilt with the solution.
    const std::vector<float> solved(x.begin(), x.end());
    KORVEX_CUDA_CHECK(cudaMemcpy(normals.get(), solved.data(), solved.size() * sizeof(float), cudaMemcpyHostToDevice));
    {
      const std::lock_guard lock(last_compute_mutex);
      last_compute.reset();
    }
    initialize_point_data(positions, reinterpret_cast<const float*>(normals.get()));
    KORVEX_CUDA_CHECK(cudaStreamSynchronize(stream));
    last_solve = report;
  }
}
