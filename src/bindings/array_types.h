#pragma once
// The array types of the engine's arguments and results: C-contiguous DLPack arrays on the module's device,
// exchanged without copies.
#include <nanobind/ndarray.h>

#include <cstdint>

#include "dlpack_device.h"

template <class Scalar, class Shape>
using DeviceArray = nanobind::ndarray<const Scalar, Shape, nanobind::c_contig, ArrayDevice>;

/// (N, 3, 3): N triangles of three vertices x, y, z.
using TriangleArray = DeviceArray<float, nanobind::shape<-1, 3, 3>>;
/// (N, 3): points, scaled normals, vertices or query points.
using PointArray = DeviceArray<float, nanobind::shape<-1, 3>>;
/// (N, 3): three vertex indices per triangle, of the element type the caller chose (mesh_index_argument.h
/// admits integers only).
using IndexArray = nanobind::ndarray<nanobind::ro, nanobind::shape<-1, 3>, nanobind::c_contig, ArrayDevice>;
/// (K): one value per point or query.
using ValueArray = DeviceArray<float, nanobind::shape<-1>>;

/// A float32 result on the device, exported through the array API (`__dlpack__`, `__dlpack_device__`).
template <class Shape>
using ResultArray = nanobind::ndarray<nanobind::array_api, float, Shape, nanobind::c_contig, ArrayDevice>;
/// (Q): one value per query.
using ValuesResult = ResultArray<nanobind::shape<-1>>;
/// (N, 3): one vector per primitive.
using VectorsResult = ResultArray<nanobind::shape<-1, 3>>;
