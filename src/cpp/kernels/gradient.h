#pragma once
// Gradients of the approximate winding number with respect to the query points through the BVH8: the
// approximation's walk (traversal.h) whose terms are the derivatives of its terms. Surfaces of at most one leaf
// cluster are summed exactly by a single-cluster kernel.
#include <cuda_runtime.h>

#include "kernels/traversal.h"
#include "vec3.h"

/// The traversal's parameters (whose `out` is not written) and the gradients' destination.
template <class T>
struct WindingGradientParams {
  ComputeWindingNumbersParams<T> walk;
  /// out[k] receives the gradient at walk.queries[k], in the frame's units.
  Vec3* out;
};

/// Queues the gradients of params.walk.queries on `stream` in the form this process selected (forms.h).
template <class T>
void compute_winding_gradients(WindingGradientParams<T> const& params, int device, cudaStream_t const& stream);

/// The same with the device kernels, whatever form is selected.
template <class T>
void launch_gradient_kernels(WindingGradientParams<T> const& params, int device, cudaStream_t const& stream);
