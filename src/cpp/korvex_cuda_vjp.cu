// The surface's side of differentiation: the scaled normals in the user's units, and the vector-Jacobian
// products of winding numbers with respect to the positions and scaled normals, at given queries or at those of
// the last compute call (recorded by the caller). Every sum is taken in a fixed order, so results do not depend on the
// device's threads.
#include <thrust/binary_search.h>
#include <thrust/for_each.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>
#include <thrust/transform.h>
#include <thrust/transform_reduce.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "korvex_cuda.h"
#include "query_results.h"
#include "thrust_policy.h"
#include "winding_derivatives.h"

template <class T>
struct KorvexBackend<T>::LastCompute {
  /// The queries in the user's units, the caller's memory (kept alive and unchanged by the caller).
  const float* queries = nullptr;
  std::size_t count = 0;
  float beta = -1.0f;
  float epsilon = -1.0f;
};

namespace {

using korvex::Double3;

/// Sorted point i's position and scaled normal back at its input row, in the user's units.
struct PointsInUserOrder {
  SoAView<PointNormal> geometry;
  const unsigned* sorted_indices;
  Frame frame;
  Vec3* positions;  // may be null
  Vec3* normals;

  __host__ __device__ void operator()(unsigned i) const {
    const PointNormal p = PointNormal::load(geometry, i, static_cast<unsigned>(geometry.count));
    const unsigned row = sorted_indices[i];
    if (positions != nullptr) positions[row] = frame.point_to_user(p.position);
    normals[row] = p.normal * static_cast<float>(frame.inverse_scale * frame.inverse_scale);
  }
};

/// The charges of the queries' point cloud along `axis`: -dL/dw at each query times `unit`, as a scaled normal.
struct ChargesAlong {
  const float* grad_output;
  int axis;
  float unit;

  __host__ __device__ Vec3 operator()(unsigned k) const {
    const float charge = -grad_output[k] * unit;
    return {axis == 0 ? charge : 0.0f, axis == 1 ? charge : 0.0f, axis == 2 ? charge : 0.0f};
  }
};

/// The points' gradients from the fields of the queries' clouds at them: with E_j the winding number of the
/// cloud charged along axis j, dL/dn_i = (E_0, E_1, E_2)(p_i) and dL/dp_i = Σ_j n_ij ∇E_j(p_i).
/// The fields are those of the charges times `unit`, an exact power of two.
struct PointGradientsFromFields {
  const float* field[3];
  const Vec3* field_gradient[3];
  const Vec3* normals;
  float inverse_unit;
  Vec3* d_positions;
  Vec3* d_normals;

  __host__ __device__ void operator()(unsigned i) const {
    const Vec3 n = normals[i] * inverse_unit;
    d_normals[i] = Vec3{field[0][i], field[1][i], field[2][i]} * inverse_unit;
    d_positions[i] = (field_gradient[0][i] * n.x + field_gradient[1][i] * n.y) + field_gradient[2][i] * n.z;
  }
};

struct AbsoluteValue {
  __host__ __device__ float operator()(float v) const { return fabsf(v); }
};
struct Larger {
  __host__ __device__ float operator()(float a, float b) const { return fmaxf(a, b); }
};

/// Sorted triangle i's corner gradients Σ_k g_k dw_k/dp_c over every query k in order, in double, written at its
/// input corner rows (3·row + c) in the user's units (the frame's derivatives times its scale).
struct TriangleCornerSums {
  SoAView<Triangle> geometry;
  const Vec3* queries;  // in the frame
  const float* grad_output;
  unsigned num_queries;
  const unsigned* sorted_indices;
  double scale;
  Double3* corners;

  __host__ __device__ void operator()(unsigned i) const {
    const Triangle t = Triangle::load(geometry, i, static_cast<unsigned>(geometry.count));
    const Double3 p0 = Double3::of(t.p0), p1 = Double3::of(t.p1), p2 = Double3::of(t.p2);
    Double3 sums[3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    for (unsigned k = 0; k < num_queries; ++k) {
      const double g = grad_output[k];
      if (g == 0.0) continue;
      const korvex::CornerGradients<Double3> c = korvex::triangle_term_gradients(p0, p1, p2, Double3::of(queries[k]));
      sums[0] += c.p0 * g;
      sums[1] += c.p1 * g;
      sums[2] += c.p2 * g;
    }
    const std::uint64_t row = sorted_indices[i];
    for (int c = 0; c < 3; ++c) corners[3 * row + c] = sums[c] * scale;
  }
};

struct RoundedToFloat {
  __host__ __device__ Vec3 operator()(Double3 const& v) const { return v.to_float(); }
};

/// Vertex v's gradient: its corners' gradients (rows of corners, sorted by vertex, rows ascending) summed.
struct VertexSums {
  const unsigned* first_corner;  // V + 1 offsets into corner_rows
  const unsigned* corner_rows;
  const Double3* corners;
  Vec3* vertices;

  __host__ __device__ void operator()(unsigned v) const {
    Double3 sum{0, 0, 0};
    for (unsigned k = first_corner[v]; k < first_corner[v + 1]; ++k) sum += corners[corner_rows[k]];
    vertices[v] = sum.to_float();
  }
};

/// The power of two by which the queries' charges are multiplied so that the largest is about one in their
/// cloud's frame (an area of the scene's size): expansions of much smaller areas lose their accuracy. 1 when
/// every charge is zero (or not finite).
float charge_unit(const Vec3* queries, const float* grad_output, std::size_t n, cudaStream_t stream) {
  const float largest = korvex::thrust_step(stream, n, [&](auto policy) {
    return thrust::transform_reduce(policy, grad_output, grad_output + n, AbsoluteValue{}, 0.0f, Larger{});
  });
  const FloatBox box = korvex::thrust_step(stream, n, [&](auto policy) {
    return thrust::transform_reduce(policy, queries, queries + n, PointBox{}, FloatBox::empty(), MergeFloatBox{});
  });
  const double scale = Frame::for_box(box).scale;
  const double in_frame = double(largest) * scale * scale;
  if (!(in_frame > 0.0) || !std::isfinite(in_frame)) return 1.0f;
  return static_cast<float>(std::ldexp(1.0, -std::ilogb(in_frame)));
}

/// A result of `rows` vectors on `stream`, all zero.
CudaUniquePtr zero_vectors(std::size_t rows, cudaStream_t stream) {
  CudaUniquePtr result = korvex::allocate_result(3 * rows, stream);
  if (rows > 0) KORVEX_CUDA_CHECK(cudaMemsetAsync(result.get(), 0, 3 * rows * sizeof(float), stream));
  return result;
}

template <class Functor>
void for_each_index(cudaStream_t stream, std::size_t n, Functor functor) {
  korvex::thrust_step(stream, n, [&](auto policy) {
    thrust::for_each(policy, thrust::counting_iterator<unsigned>(0),
                     thrust::counting_iterator<unsigned>(static_cast<unsigned>(n)), functor);
  });
}

}  // namespace

template <class T>
CudaUniquePtr KorvexBackend<T>::get_normals() const {
  if constexpr (std::is_same_v<T, Triangle>) {
    throw std::runtime_error("Normals are not explicitly stored for triangle based geometry.");
  } else {
    CudaDeviceGuard guard(device);
    KORVEX_CUDA_CHECK(cudaStreamSynchronize(stream));  // the build, on the private stream
    CudaUniquePtr normals = korvex::allocate_result(3 * count, nullptr);
    for_each_index(nullptr, count,
                   PointsInUserOrder{tree_view().geometry, sorted_indices.get(), frame, nullptr,
                                     reinterpret_cast<Vec3*>(normals.get())});
    return normals;
  }
}

template <class T>
void KorvexBackend<T>::keep_for_gradients(const float* queries, std::size_t n, float beta, float epsilon) const {
  const std::lock_guard lock(last_compute_mutex);
  last_compute = std::make_shared<LastCompute const>(LastCompute{queries, n, beta, epsilon});
}

template <class T>
std::shared_ptr<typename KorvexBackend<T>::LastCompute const> KorvexBackend<T>::last_compute_for(
    const char* member, std::size_t q) const {
  std::shared_ptr<LastCompute const> record;
  {
    const std::lock_guard lock(last_compute_mutex);
    record = last_compute;
  }
  if (record == nullptr) {
    throw std::runtime_error(std::string(member) +
                             " differentiates the winding numbers of the engine's last compute call, and there was "
                             "none: call compute first, or vjp with the queries.");
  }
  if (q != record->count) {
    throw std::runtime_error(std::string(member) + ": grad_output holds " + std::to_string(q) +
                             " values, but the last compute call had " + std::to_string(record->count) +
                             " queries.");
  }
  return record;
}

template <class T>
CudaUniquePtr KorvexBackend<T>::grad_normals(const float* grad_output, std::size_t q) const {
  CudaDeviceGuard guard(device);
  const auto record = last_compute_for("grad_scaled_normals", q);
  return vjp(record->queries, q, grad_output, record->beta, record->epsilon, 0)
      .normals;
}

template <class T>
CudaUniquePtr KorvexBackend<T>::grad_points(const float* grad_output, std::size_t q) const {
  CudaDeviceGuard guard(device);
  const auto record = last_compute_for("grad_points", q);
  return vjp(record->queries, q, grad_output, record->beta, record->epsilon, 0)
      .positions;
}

template <class T>
typename KorvexBackend<T>::SurfaceGradients KorvexBackend<T>::vjp(const float* queries, std::size_t n,
                                                                  const float* grad_output, float beta, float epsilon,
                                                                  std::size_t stream_handle,
                                                                  bool with_positions) const {
  korvex::check_query_count(n);
  CudaDeviceGuard guard(device);
  const cudaStream_t query_stream = korvex::live_stream(stream_handle);
  KORVEX_CUDA_CHECK(cudaStreamWaitEvent(query_stream, build_finished, 0));
  const korvex::QueryEnd query_end(query_stream, [&] { record_query_event(query_stream); });
  SurfaceGradients result{zero_vectors(position_rows(), query_stream), zero_vectors(count, query_stream)};
  if (n == 0 || count == 0) return result;
  Vec3* d_positions = reinterpret_cast<Vec3*>(result.positions.get());
  if constexpr (std::is_same_v<T, PointNormal>) {
    // The points in the user's order and units, and the fields of the queries' clouds at them.
    DeviceBuffer<Vec3> points(count, query_stream), normals(count, query_stream), charges(n, query_stream);
    for_each_index(query_stream, count,
                   PointsInUserOrder{tree_view().geometry, sorted_indices.get(), frame, points.get(), normals.get()});
    const float* point_data = reinterpret_cast<const float*>(points.get());
    const float unit = charge_unit(reinterpret_cast<const Vec3*>(queries), grad_output, n, query_stream);
    CudaUniquePtr fields[3], field_gradients[3];
    for (int axis = 0; axis < 3; ++axis) {
      korvex::thrust_step(query_stream, n, [&](auto policy) {
        thrust::transform(policy, thrust::counting_iterator<unsigned>(0),
                          thrust::counting_iterator<unsigned>(static_cast<unsigned>(n)), charges.get(),
                          ChargesAlong{grad_output, axis, unit});
      });
      KORVEX_CUDA_CHECK(cudaStreamSynchronize(query_stream));  // the factory builds on its own stream
      const auto cloud = KorvexBackend<PointNormal>::create_quietly(
          queries, reinterpret_cast<const float*>(charges.get()), n, device);
      fields[axis] = cloud->compute(point_data, count, beta, epsilon, stream_handle);
      if (with_positions) field_gradients[axis] = cloud->gradient(point_data, count, beta, epsilon, stream_handle);
      KORVEX_CUDA_CHECK(cudaStreamSynchronize(query_stream));  // before the cloud is destroyed
    }
    if (!with_positions) {
      for (int axis = 0; axis < 3; ++axis) field_gradients[axis] = zero_vectors(count, query_stream);
    }
    const auto vectors = [](CudaUniquePtr const& p) { return reinterpret_cast<const Vec3*>(p.get()); };
    for_each_index(query_stream, count,
                   PointGradientsFromFields{{fields[0].get(), fields[1].get(), fields[2].get()},
                                            {vectors(field_gradients[0]), vectors(field_gradients[1]),
                                             vectors(field_gradients[2])},
                                            normals.get(),
                                            1.0f / unit,
                                            d_positions,
                                            reinterpret_cast<Vec3*>(result.normals.get())});
  } else {
    const DeviceBuffer<Vec3> placed = queries_in_frame(reinterpret_cast<const Vec3*>(queries), n, query_stream);
    DeviceBuffer<Double3> corners(3 * count, query_stream);
    for_each_index(query_stream, count,
                   TriangleCornerSums{tree_view().geometry, placed.get(), grad_output, static_cast<unsigned>(n),
                                      sorted_indices.get(), frame.scale, corners.get()});
    if (!mesh_vertex_count) {
      korvex::thrust_step(query_stream, 3 * count, [&](auto policy) {
        thrust::transform(policy, corners.get(), corners.get() + 3 * count, d_positions, RoundedToFloat{});
      });
    } else {
      // Each vertex sums its corners in input order: the corners sorted by vertex (stably), and where each
      // vertex's run begins.
      const std::size_t corner_count = 3 * count, vertices = *mesh_vertex_count;
      DeviceBuffer<unsigned> keys(corner_count, query_stream), rows(corner_count, query_stream);
      DeviceBuffer<unsigned> first_corner(vertices + 1, query_stream);
      KORVEX_CUDA_CHECK(cudaMemcpyAsync(keys.get(), mesh_indices.get(), corner_count * sizeof(unsigned),
                                        cudaMemcpyDeviceToDevice, query_stream));
      korvex::thrust_step(query_stream, corner_count, [&](auto policy) {
        thrust::sequence(policy, rows.get(), rows.get() + corner_count);
        thrust::stable_sort_by_key(policy, keys.get(), keys.get() + corner_count, rows.get());
        thrust::lower_bound(policy, keys.get(), keys.get() + corner_count, thrust::counting_iterator<unsigned>(0),
                            thrust::counting_iterator<unsigned>(static_cast<unsigned>(vertices + 1)),
                            first_corner.get());
      });
      for_each_index(query_stream, vertices, VertexSums{first_corner.get(), rows.get(), corners.get(), d_positions});
    }
  }
  return result;
}
