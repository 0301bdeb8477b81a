#pragma once
// Reads of records that another thread of the same launch wrote and published with a fence and an atomic.
// The per-multiprocessor cache is not coherent across multiprocessors, so such reads go around it.
#include <cuda_runtime.h>

#include <cstring>

/// The record at `source`, loaded 32-bit word by word past the per-multiprocessor cache.
template <class R>
__device__ inline R load_coherent(R const* source) {
  static_assert(sizeof(R) % sizeof(unsigned) == 0 && alignof(R) >= alignof(unsigned));
  constexpr unsigned kWords = sizeof(R) / sizeof(unsigned);
  unsigned words[kWords];
  const unsigned* source_words = reinterpret_cast<const unsigned*>(source);
  for (unsigned k = 0; k < kWords; ++k) words[k] = __ldcg(source_words + k);
  R value;
  memcpy(&value, words, sizeof(R));
  return value;
}
