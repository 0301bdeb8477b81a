#include "mesh_indices.h"

#include <thrust/extrema.h>
#include <thrust/transform.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "thrust_policy.h"

namespace {

template <class Index>
struct NarrowIndex {
  __host__ __device__ unsigned operator()(Index index) const { return static_cast<unsigned>(index); }
};

template <class Index>
DeviceBuffer<unsigned> narrow(const Index* indices, std::size_t count, std::size_t vertex_count) {
  if (count > 0) {
    const auto extremes = korvex::thrust_step(
        0, count, [&](auto policy) { return thrust::minmax_element(policy, indices, indices + count); });
    Index smallest = 0;
    Index largest = 0;
    KORVEX_CUDA_CHECK(cudaMemcpy(&smallest, extremes.first, sizeof(Index), cudaMemcpyDeviceToHost));
    KORVEX_CUDA_CHECK(cudaMemcpy(&largest, extremes.second, sizeof(Index), cudaMemcpyDeviceToHost));
    if constexpr (std::is_signed_v<Index>) {
      if (smallest < 0) throw_index_beyond_vertices(vertex_count, std::to_string(smallest));
    }
    if (static_cast<std::uint64_t>(largest) > std::numeric_limits<unsigned>::max()) {
      throw_index_beyond_vertices(vertex_count, std::to_string(largest));
    }
  }
  DeviceBuffer<unsigned> narrowed(count, 0);
  korvex::thrust_step(0, count, [&](auto policy) {
    thrust::transform(policy, indices, indices + count, narrowed.get(), NarrowIndex<Index>{});
  });
  return narrowed;
}

template <class Signed, class Unsigned>
DeviceBuffer<unsigned> narrow_as(IntegerIndices const& indices, std::size_t vertex_count) {
  if (indices.is_signed) return narrow(static_cast<const Signed*>(indices.data), indices.count, vertex_count);
  return narrow(static_cast<const Unsigned*>(indices.data), indices.count, vertex_count);
}

}  // namespace

void throw_index_beyond_vertices(std::size_t vertex_count, std::string const& index) {
  throw std::runtime_error("The triangle indices are not allowed to exceed the number of vertices. Vertex count is " +
                           std::to_string(vertex_count) + ", max index is " + index + ".");
}

DeviceBuffer<unsigned> narrow_indices(IntegerIndices const& indices, std::size_t vertex_count) {
  switch (indices.bits) {
    case 8:
      return narrow_as<std::int8_t, std::uint8_t>(indices, vertex_count);
    case 16:
      return narrow_as<std::int16_t, std::uint16_t>(indices, vertex_count);
    case 32:
      return narrow_as<std::int32_t, std::uint32_t>(indices, vertex_count);
    case 64:
      return narrow_as<std::int64_t, std::uint64_t>(indices, vertex_count);
    default:
      throw std::invalid_argument("Triangle indices must be integers of 8, 16, 32 or 64 bits.");
  }
}
