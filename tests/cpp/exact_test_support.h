#pragma once
// What the exact-query tests share: building a backend and its exact surface, running one engine's exact
// queries directly (the kernel, the native ray walk, or the native engine with the surface's empty cells) or
// through the entry point, and lattices of queries.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "backend_test_access.h"
#include "cpu_engine/native_engine.h"
#include "kernels/exact_query.h"
#include "korvex_cuda.h"
#include "reference/device_copy.h"
#include "test_query_support.h"

namespace exact_support {

using reference::DeviceCopy;

/// The kernel, the native engine walking every query, and the native engine answering from empty cells where
/// it can (as the entry point runs it).
enum class Engine { Kernel, Native, NativeWithCells };
inline constexpr Engine kEngines[] = {Engine::Kernel, Engine::Native, Engine::NativeWithCells};

inline std::string engine_name(Engine engine) {
  switch (engine) {
    case Engine::Kernel: return "kernel";
    case Engine::Native: return "native";
    default: return "native with cells";
  }
}

inline std::unique_ptr<KorvexBackend<Triangle>> build(std::vector<float> const& rows) {
  const DeviceCopy<float> triangles(rows);
  auto backend = KorvexBackend<Triangle>::CreateFromTriangles(triangles.get(), rows.size() / 9, 0);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  return backend;
}

/// The exact surface without empty cells.
inline ExactSurface surface_of(KorvexBackend<Triangle> const& backend) {
  const TreeView<Triangle> tree = backend.tree_view();
  return build_exact_surface(tree.geometry.data, backend.point_count(), tree.nodes, tree.leaf_pointers,
                             KorvexBackendTestAccess::node_count(backend).get(), tree.leaf_aabbs,
                             KorvexBackendTestAccess::stream(backend));
}

/// The exact surface with its empty cells, as the entry point prepares it for the native engine.
inline ExactSurface surface_with_cells(KorvexBackend<Triangle> const& backend) {
  ExactSurface surface = surface_of(backend);
  surface.empty_cells = korvex::cpu_engine::build_empty_cells(backend.tree_view(), surface);
  return surface;
}

/// The exact winding numbers by one engine and ray direction, whatever the number of boundary edges.
inline std::vector<float> exact_by(Engine engine, KorvexBackend<Triangle> const& backend,
                                   std::vector<float> const& queries, int direction = kAutomaticRay) {
  const ExactSurface surface = engine == Engine::NativeWithCells ? surface_with_cells(backend) : surface_of(backend);
  const std::size_t n = queries.size() / 3;
  std::vector<unsigned> order(n);
  std::iota(order.begin(), order.end(), 0u);
  const DeviceCopy<float> points(queries);
  const DeviceBuffer<Vec3> placed = backend.queries_in_frame(reinterpret_cast<const Vec3*>(points.get()), n, nullptr);
  const DeviceCopy<unsigned> query_order(order);
  DeviceCopy<float> out(n, 0xFF);
  DeviceCopy<unsigned> counter(1, 0);
  const ExactQueryParams params = exact_query_params(backend.tree_view(), surface, placed.get(), query_order.get(),
                                                     static_cast<unsigned>(n), direction, out.get(), counter.get());
  if (engine == Engine::Kernel) {
    compute_exact_winding_numbers_kernel(params, 0, nullptr);
  } else {
    korvex::cpu_engine::compute_exact_winding_numbers(params);
  }
  return out.download();
}

inline std::vector<float> exact_entry_point(KorvexBackend<Triangle> const& backend, std::vector<float> const& queries) {
  const DeviceCopy<float> points(queries);
  return query_support::download(backend.exact(points.get(), queries.size() / 3, 0), queries.size() / 3);
}

/// Every coordinate in `values`, all combinations: a lattice of n^3 queries.
inline std::vector<float> lattice(std::vector<float> const& values) {
  std::vector<float> queries;
  for (float x : values) {
    for (float y : values) {
      for (float z : values) queries.insert(queries.end(), {x, y, z});
    }
  }
  return queries;
}

inline std::vector<float> steps(float lo, float hi, unsigned n) {
  std::vector<float> values;
  for (unsigned i = 0; i <= n; ++i) values.push_back(lo + (hi - lo) * float(i) / float(n));
  return values;
}

}  // namespace exact_support
