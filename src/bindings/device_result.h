#pragma once
// Hands a device buffer from the backend to Python without copying it.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>

#include "array_types.h"
#include "utils.h"

/// Wraps `buffer` (elements of type Scalar, C order, `shape`, on `device`) as an array whose owner is a capsule
/// holding the buffer's owner: when the last reference to the array goes, DLPack consumers included, the buffer
/// is released by its CudaDeleter, in order on the stream the buffer was made on.
template <class Scalar, class Shape>
nanobind::ndarray<nanobind::array_api, Scalar, Shape, nanobind::c_contig, ArrayDevice> export_device_array(
    CudaUniquePtr buffer, std::initializer_list<std::size_t> shape, int device) {
  auto holder = std::make_unique<CudaUniquePtr>(std::move(buffer));
  Scalar* data = reinterpret_cast<Scalar*>(holder->get());
  nanobind::capsule owner(holder.get(), [](void* p) noexcept { delete static_cast<CudaUniquePtr*>(p); });
  holder.release();
  return nanobind::ndarray<nanobind::array_api, Scalar, Shape, nanobind::c_contig, ArrayDevice>(
      data, shape, owner, {}, nanobind::dtype<Scalar>(), ArrayDevice::value, device);
}

/// A float32 buffer as above.
template <class Shape>
ResultArray<Shape> export_device_result(CudaUniquePtr buffer, std::initializer_list<std::size_t> shape, int device) {
  return export_device_array<float, Shape>(std::move(buffer), shape, device);
}
