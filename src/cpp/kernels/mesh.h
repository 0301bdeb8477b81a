#pragma once
// Expansion of an indexed triangle mesh into a triangle soup.
#include <cuda_runtime.h>

/// triangles[9t .. 9t + 8] = the vertices indices[3t], indices[3t + 1], indices[3t + 2] (x, y, z each), for
/// t < num_triangles. Every index must be below the vertex count.
void gather_triangles(const float* vertices, const unsigned int* indices, unsigned int num_triangles, float* triangles,
                      cudaStream_t const& stream);
