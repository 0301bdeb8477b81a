#pragma once
// Exact winding numbers: every query sums the contribution of every primitive, in index order, with Kahan
// compensation. The reference the tree evaluation is judged by.
#include <cuda_runtime.h>

#include "vec3.h"

/// Queues on `stream` the exact winding numbers of the num_primitives primitives of type T (Triangle or
/// PointNormal) in the structure-of-arrays buffer `geometry` at the num_queries points `queries`:
/// out[i] for queries[i]. epsilon is the point kernel's smoothing scale (ignored by triangles). Returns
/// without waiting; nothing runs when num_queries is 0. Runs in the form this process selected (forms.h); a
/// launch failure is reported, not thrown.
template <class T>
void compute_brute_force(const Vec3* queries, const float* geometry, unsigned num_queries, unsigned num_primitives,
                         float* out, float epsilon, cudaStream_t stream);

/// The same with the device kernel, whatever form is selected.
template <class T>
void launch_brute_force_kernel(const Vec3* queries, const float* geometry, unsigned num_queries,
                               unsigned num_primitives, float* out, float epsilon, cudaStream_t stream);
