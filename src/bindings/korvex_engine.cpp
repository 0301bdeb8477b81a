/*
 * Builds an engine around one backend and runs winding-number, distance and gradient calls on it
 * for Python. Factories that take several arrays compare them first, then create the backend with
 * the interpreter lock released. A query checks its device, runs the backend unlocked on the
 * caller's stream, waits if its array was a converted copy, and with the lock held again wraps the
 * device memory as the returned array. compute also leaves its queries and settings behind;
 * grad_scaled_normals and grad_points read that shared state, so compute has to come before them.
 */
#include "korvex_engine.h"

#include <cuda_runtime.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "device_buffer.h"
#include "device_result.h"
#include "utils.h"

namespace nb = nanobind;

namespace {

// The default target winding numbers of solve_normals: n floats of 0.5, released synchronously.
struct SyncFree {
  // As a unique_ptr deleter this frees the buffer on every way out of solve_normals, also when the
  // solver throws.
  void operator()(float* p) const { korvex_cuda::cuda_free(p); }
};
using SyncBuffer = std::unique_ptr<float, SyncFree>;

// Takes ownership of the memory before the fill, so a fill that throws does not leak it. For n =
// 1000 the buffer holds 1000 floats, 4000 bytes.
SyncBuffer halves(std::size_t n, int device) {
  CudaDeviceGuard guard(device);
  korvex_cuda::require_usable_device(device);
  SyncBuffer values(static_cast<float*>(korvex::allocate_on_stream(n * sizeof(float), 0)));
  korvex_cuda::thrust_fill_float(values.get(), n, 0.5f);
  return values;
}

}  // namespace

// The first extent of the (n, 3, 3) array is the triangle count handed to the backend.
KorvexEngine KorvexEngine::from_triangles(TriangleArray const& triangles) {
  KorvexEngine engine;
  // Declared after the engine and so destroyed before it: if the build throws, the lock is held
  // again by the time the engine is destroyed.
  nb::gil_scoped_release unlocked;
  engine.triangle_backend =
      KorvexBackend<Triangle>::CreateFromTriangles(triangles.data(), triangles.shape(0), triangles.device_id());
  // with_backend picks the pointer by this flag and dereferences it without a null check, so the
  // flag and triangle_backend must be set together.
  engine.uses_triangles = true;
  return engine;
}

// The index type is known only at run time and picks the CreateFromMesh overload: uint32 goes in
// as a typed pointer, other integer types as an untyped pointer with a description of their
// elements.
KorvexEngine KorvexEngine::from_mesh(PointArray const& vertices, MeshIndexArgument const& triangle_indices) {
  IndexArray const& indices = triangle_indices.array;
  if (vertices.device_id() != indices.device_id()) {
    throw std::runtime_error("Vertices and triangle_indices must be on the same CUDA device.");
  }
  const nb::dlpack::dtype type = indices.dtype();
  const std::size_t m = vertices.shape(0);
  const std::size_t n = indices.shape(0);
  const int device = vertices.device_id();
  KorvexEngine engine;
  nb::gil_scoped_release unlocked;
  if (type == nb::dtype<std::uint32_t>()) {
    engine.triangle_backend = KorvexBackend<Triangle>::CreateFromMesh(
        vertices.data(), m, static_cast<const unsigned int*>(indices.data()), n, device);
  } else {
    // The description counts single indices, not triangles: 1000 triangles of int64 give 3000
    // values of 64 bits with the signed flag true; for uint16 the width is 16 and the flag false.
    const IntegerIndices integers{indices.data(), 3 * n, type.bits,
                                  type.code == static_cast<std::uint8_t>(nb::dlpack::dtype_code::Int)};
    engine.triangle_backend = KorvexBackend<Triangle>::CreateFromMesh(vertices.data(), m, integers, n, device);
  }
  engine.uses_triangles = true;
  return engine;
}

// Leaves uses_triangles at false, which makes with_backend pick point_backend. The lengths must
// match because the backend gets one count for both pointers.
KorvexEngine KorvexEngine::from_points(PointArray const& points, PointArray const& normals) {
  if (points.device_id() != normals.device_id()) {
    throw std::runtime_error("Points and Normals must be on the same CUDA device.");
  }
  if (points.shape(0) != normals.shape(0)) {
    throw std::runtime_error("Shape of points must be equal to shape of normals.");
  }
  KorvexEngine engine;
  nb::gil_scoped_release unlocked;
  engine.point_backend =
      KorvexBackend<PointNormal>::CreateFromPoints(points.data(), normals.data(), points.shape(0), points.device_id());
  return engine;
}

// The lengths are compared here because the solver receives raw pointers: extra_wn and the target
// values arrive there without a length of their own.
KorvexEngine KorvexEngine::solve_normals(PointArray const& pc, PointArray const& extra_points,
                                         ValueArray const& extra_wn, std::optional<ValueArray> const& pc_wn,
                                         float alpha_extra) {
  if (pc.device_id() != extra_points.device_id() || pc.device_id() != extra_wn.device_id()) {
    throw std::runtime_error("All input arrays must reside on the same CUDA device.");
  }
  if (pc_wn) {
    if (pc_wn->device_id() != pc.device_id()) {
      throw std::runtime_error("pc_wn must reside on the same CUDA device as pc.");
    }
    if (pc_wn->shape(0) != pc.shape(0)) throw std::runtime_error("pc_wn must have one value per point.");
  }
  if (extra_wn.shape(0) != extra_points.shape(0)) {
    throw std::runtime_error("extra_wn must have one value per extra point.");
  }
  const std::size_t n = pc.shape(0);
  check_primitive_count(n);
  KorvexEngine engine;
  {
    nb::gil_scoped_release unlocked;
    // The backend first: it refuses a cloud the device cannot hold before anything is allocated.
    engine.point_backend = KorvexBackend<PointNormal>::CreateForSolver(pc.data(), n, pc.device_id());
    // Must outlive the solve, which reads it through the raw pointer target_wn. When pc_wn is
    // given it stays null and nothing is allocated for it.
    SyncBuffer default_wn = pc_wn ? nullptr : halves(n, pc.device_id());
    const float* target_wn = pc_wn ? pc_wn->data() : default_wn.get();
    engine.point_backend->solve_for_normals(extra_points.data(), extra_points.shape(0), extra_wn.data(), target_wn,
                                            alpha_extra);
  }
  // Read after the block above, so that the lock is held again for the warning below. The optional
  // is dereferenced directly, which relies on solve_for_normals having stored a report.
  const korvex::SolverReport report = *engine.point_backend->solver_report();
  if (!report.converged) {
    const std::string message = "solve_normals stopped after " + std::to_string(report.iterations) +
                                " iterations without converging (weighted residual " +
                                std::to_string(report.residual) + ", at the start " +
                                std::to_string(report.initial_residual) + "); see solver_report.";
    // The result is nonzero when a Python warning filter turns the warning into an exception; that
    // exception is then raised and the engine discarded. Otherwise the unconverged engine is still
    // returned.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw nb::python_error();
  }
  return engine;
}

// Triangle engines return early because their point_backend is null.
std::optional<korvex::SolverReport> KorvexEngine::solver_report() const {
  if (uses_triangles) return std::nullopt;
  return point_backend->solver_report();
}

// The query runs with the lock released, but the record for the gradient calls is made with it
// held. When several threads call compute, the last one to reach that step decides what
// grad_points and grad_scaled_normals differentiate.
ValuesResult KorvexEngine::compute(ImportedArray<PointArray> const& queries, float beta, float epsilon,
                                   std::uint64_t stream) const {
  require_on_engine_device(queries.array);
  const std::size_t q = queries.array.shape(0);
  CudaUniquePtr values;
  {
    nb::gil_scoped_release unlocked;
    values = with_backend(
        [&](auto const& backend) { return backend.compute(queries.array.data(), q, beta, epsilon, stream); });
    wait_for_stream_if_converted(queries, stream);
  }
  // With the interpreter lock held: the record and the array it points to change together.
  with_backend([&](auto const& backend) { backend.keep_for_gradients(queries.array.data(), q, beta, epsilon); });
  // The backend was given only a raw pointer to the queries, so this reference must last until the
  // next compute replaces both.
  last_queries = queries.array;
  return export_device_result<nanobind::shape<-1>>(std::move(values), {q}, device());
}

// Five queries give a (5, 3) result. Unlike compute, it leaves last_queries alone.
VectorsResult KorvexEngine::gradient(ImportedArray<PointArray> const& queries, float beta, float epsilon,
                                     std::uint64_t stream) const {
  require_on_engine_device(queries.array);
  const std::size_t q = queries.array.shape(0);
  CudaUniquePtr gradients;
  {
    nb::gil_scoped_release unlocked;
    gradients = with_backend(
        [&](auto const& backend) { return backend.gradient(queries.array.data(), q, beta, epsilon, stream); });
    wait_for_stream_if_converted(queries, stream);
  }
  return export_device_result<nanobind::shape<-1, 3>>(std::move(gradients), {q, 3}, device());
}

// Follows compute's path without the recording step, so a later grad_points still refers to the
// last compute call and not to this one.
ValuesResult KorvexEngine::brute_force(ImportedArray<PointArray> const& queries, float epsilon,
                                       std::uint64_t stream) const {
  require_on_engine_device(queries.array);
  const std::size_t q = queries.array.shape(0);
  CudaUniquePtr values;
  {
    nb::gil_scoped_release unlocked;
    values = with_backend(
        [&](auto const& backend) { return backend.brute_force(queries.array.data(), q, epsilon, stream); });
    wait_for_stream_if_converted(queries, stream);
  }
  return export_device_result<nanobind::shape<-1>>(std::move(values), {q}, device());
}

// The mode check must come before point_backend is used, since that pointer is null in triangle
// mode.
VectorsResult KorvexEngine::scaled_normals() const {
  if (uses_triangles) throw std::runtime_error("Normals are not explicitly stored for triangle based geometry.");
  return export_device_result<nanobind::shape<-1, 3>>(point_backend->get_normals(), {point_backend->point_count(), 3},
                                                      device());
}

// The handle is copied while the lock is held: once it is released, another thread's compute may
// replace last_queries, and the copy still keeps the old array alive. The length of grad_output is
// passed to the backend, not compared here.
VectorsResult KorvexEngine::grad_scaled_normals(ValueArray const& grad_output) const {
  require_gradient_on_engine_device(grad_output);
  const PointArray held = last_queries;  // alive while the backend reads it
  CudaUniquePtr gradient;
  {
    nb::gil_scoped_release unlocked;
    gradient = with_backend(
        [&](auto const& backend) { return backend.grad_normals(grad_output.data(), grad_output.shape(0)); });
  }
  const std::size_t n = with_backend([](auto const& backend) { return backend.point_count(); });
  return export_device_result<nanobind::shape<-1, 3>>(std::move(gradient), {n, 3}, device());
}

// The rows come from position_rows, not point_count: for an indexed cube with 8 vertices and 12
// triangles the gradient has 8 rows.
VectorsResult KorvexEngine::grad_points(ValueArray const& grad_output) const {
  require_gradient_on_engine_device(grad_output);
  const PointArray held = last_queries;  // alive while the backend reads it
  CudaUniquePtr gradient;
  {
    nb::gil_scoped_release unlocked;
    gradient = with_backend(
        [&](auto const& backend) { return backend.grad_points(grad_output.data(), grad_output.shape(0)); });
  }
  return export_device_result<nanobind::shape<-1, 3>>(std::move(gradient), {position_rows(), 3}, device());
}

// Works at the queries passed in, so it needs no earlier compute call and leaves last_queries as
// it is. The backend gets one count for both arrays, hence the length check: 100 queries with 99
// gradient values raise before the backend is called.
std::pair<VectorsResult, VectorsResult> KorvexEngine::vjp(ImportedArray<PointArray> const& queries,
                                                          ValueArray const& grad_output, float beta, float epsilon,
                                                          std::uint64_t stream) const {
  require_on_engine_device(queries.array);
  require_gradient_on_engine_device(grad_output);
  const std::size_t q = queries.array.shape(0);
  if (grad_output.shape(0) != q) throw std::runtime_error("grad_output must have one value per query.");
  std::pair<CudaUniquePtr, CudaUniquePtr> gradients;
  {
    nb::gil_scoped_release unlocked;
    with_backend([&](auto const& backend) {
      auto both = backend.vjp(queries.array.data(), q, grad_output.data(), beta, epsilon, stream);
      // Moves both buffers out of the lambda so that they can be exported once the lock is held
      // again.
      gradients = {std::move(both.positions), std::move(both.normals)};
    });
    wait_for_stream_if_converted(queries, stream);
  }
  const std::size_t n = with_backend([](auto const& backend) { return backend.point_count(); });
  return {export_device_result<nanobind::shape<-1, 3>>(std::move(gradients.first), {position_rows(), 3}, device()),
          export_device_result<nanobind::shape<-1, 3>>(std::move(gradients.second), {n, 3}, device())};
}

std::string KorvexEngine::dump() const {
  nb::gil_scoped_release unlocked;
  return with_backend([](auto const& backend) { return backend.dump(); });
}

// The mode is not checked here; for a point cloud the error comes from the backend.
ValuesResult KorvexEngine::exact(ImportedArray<PointArray> const& queries, std::uint64_t stream) const {
  require_on_engine_device(queries.array);
  const std::size_t q = queries.array.shape(0);
  CudaUniquePtr values;
  {
    nb::gil_scoped_release unlocked;
    values = with_backend([&](auto const& backend) { return backend.exact(queries.array.data(), q, stream); });
    wait_for_stream_if_converted(queries, stream);
  }
  return export_device_result<nanobind::shape<-1>>(std::move(values), {q}, device());
}

nb::dict KorvexEngine::closest_point(ImportedArray<PointArray> const& queries, std::uint64_t stream) const {
  require_on_engine_device(queries.array);
  const std::size_t q = queries.array.shape(0);
  CudaUniquePtr distance, point, primitive, barycentric;
  {
    nb::gil_scoped_release unlocked;
    with_backend([&](auto const& backend) {
      auto closest = backend.closest_point(queries.array.data(), q, stream);
      distance = std::move(closest.distance);
      point = std::move(closest.point);
      primitive = std::move(closest.primitive);
      barycentric = std::move(closest.barycentric);
    });
    wait_for_stream_if_converted(queries, stream);
  }
  nb::dict result;
  result["distance"] = export_device_result<nb::shape<-1>>(std::move(distance), {q}, device());
  result["point"] = export_device_result<nb::shape<-1, 3>>(std::move(point), {q, 3}, device());
  // Primitive indices are exported as 64-bit integers, which is why the element type is spelled
  // out here.
  result["primitive"] = export_device_array<std::int64_t, nb::shape<-1>>(std::move(primitive), {q}, device());
  // In point-cloud mode the key is absent, so callers must test for it rather than expect an empty
  // array.
  if (uses_triangles) {
    result["barycentric"] = export_device_result<nb::shape<-1, 3>>(std::move(barycentric), {q, 3}, device());
  }
  return result;
}

ValuesResult KorvexEngine::signed_distance(ImportedArray<PointArray> const& queries, std::uint64_t stream,
                                           bool absolute) const {
  require_on_engine_device(queries.array);
  const std::size_t q = queries.array.shape(0);
  CudaUniquePtr values;
  {
    nb::gil_scoped_release unlocked;
    values = with_backend(
        [&](auto const& backend) { return backend.signed_distance(queries.array.data(), q, stream, absolute); });
    wait_for_stream_if_converted(queries, stream);
  }
  return export_device_result<nanobind::shape<-1>>(std::move(values), {q}, device());
}

std::size_t KorvexEngine::boundary_edge_count() const {
  nb::gil_scoped_release unlocked;
  return with_backend([](auto const& backend) { return backend.boundary_edge_count(); });
}

korvex::TreeFigures KorvexEngine::tree_figures() const {
  nb::gil_scoped_release unlocked;
  return with_backend([](auto const& backend) { return backend.tree_figures(); });
}

int KorvexEngine::device() const {
  return with_backend([](auto const& backend) { return backend.device_id(); });
}

// Gives the row count of a position gradient; a soup of 12 triangles has 36 corners and so 36
// rows.
std::size_t KorvexEngine::position_rows() const {
  return with_backend([](auto const& backend) { return backend.position_rows(); });
}

void KorvexEngine::require_gradient_on_engine_device(ValueArray const& grad_output) const {
  if (grad_output.device_id() != device()) {
    throw std::runtime_error("grad_output must reside on the same CUDA device as the engine.");
  }
}

// Query data is not moved between devices: the raw pointer goes straight to the backend, so an
// engine on device 0 refuses an array on device 1.
void KorvexEngine::require_on_engine_device(PointArray const& queries) const {
  if (queries.device_id() != device()) {
    throw std::runtime_error("Queries must reside on the same CUDA device as the engine.");
  }
}

// A converted query array is a temporary that the binding library frees when the call returns, while the
// query's kernels may still be reading it on `stream`: wait for them first.
void KorvexEngine::wait_for_stream_if_converted(ImportedArray<PointArray> const& queries, std::uint64_t stream) const {
  // An unconverted array is the caller's own memory, so the call returns without waiting and its
  // kernels may still be running.
  if (!queries.converted) return;
  // Stream 0 means the default stream of the current device, so the engine's device has to be
  // selected before the wait.
  CudaDeviceGuard guard(device());
  KORVEX_CUDA_CHECK(cudaStreamSynchronize(reinterpret_cast<cudaStream_t>(stream)));
}
