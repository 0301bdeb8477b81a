#pragma once
// CUDA's device atomics, fences and cache-operator loads for the
// CPU device. Atomics are real atomic read-modify-writes on the addressed
// object, relaxed like CUDA's (floating-point addition by compare-and-swap,
// in the worker's flush-to-zero mode); __threadfence is a sequentially
// consistent fence. Loads that bypass the per-multiprocessor cache on a GPU
// (__ldcg, __ldcv) are acquire loads here. A thread that polls
// through any of these lets the other threads of its block run.
#include <cpu_device/exec_poll.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace cpu_device::detail {

template <class T>
std::atomic_ref<T> atomic_at(T* address) {
  return std::atomic_ref<T>(*address);
}

/// Atomically replaces *address by next(old) and returns old.
template <class T, class Next>
T atomic_update(T* address, Next next) {
  std::atomic_ref<T> target(*address);
  T old = target.load(std::memory_order_relaxed);
  while (!target.compare_exchange_weak(old, next(old), std::memory_order_relaxed, std::memory_order_relaxed)) {
  }
  return observed(address, old);
}

/// Atomic minimum or maximum: writes only when `value` is better than the current one.
template <class T, class Better>
T atomic_extremum(T* address, T value, Better better) {
  std::atomic_ref<T> target(*address);
  T old = target.load(std::memory_order_relaxed);
  while (better(value, old) &&
         !target.compare_exchange_weak(old, value, std::memory_order_relaxed, std::memory_order_relaxed)) {
  }
  return observed(address, old);
}

template <class T>
T atomic_add(T* address, T value) {
  if constexpr (std::is_floating_point_v<T>) {
    return atomic_update(address, [value](T old) { return old + value; });
  } else {
    return observed(address, atomic_at(address).fetch_add(value, std::memory_order_relaxed));
  }
}

template <class T>
T atomic_cas(T* address, T compare, T value) {
  atomic_at(address).compare_exchange_strong(compare, value, std::memory_order_relaxed, std::memory_order_relaxed);
  return observed(address, compare);  // the old value, whether or not it was replaced
}

/// Types a cache-operator load or store moves: CUDA's scalars and vector types.
template <class T>
concept CacheOperand = std::is_trivially_copyable_v<T> &&
    (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8 || sizeof(T) == 16);

using AliasedWord = std::uint64_t __attribute__((may_alias));

template <CacheOperand T>
T load_acquire(const T* address) {
  if constexpr (sizeof(T) <= 8) {
    return observed(address, atomic_at(const_cast<T*>(address)).load(std::memory_order_acquire));
  } else {
    // Two words, each read atomically: a 16-byte vector load is not one atomic access on a GPU either.
    T result;
    const auto* from = reinterpret_cast<const AliasedWord*>(address);
    auto* to = reinterpret_cast<AliasedWord*>(&result);
    to[0] = __atomic_load_n(&from[0], __ATOMIC_ACQUIRE);
    to[1] = __atomic_load_n(&from[1], __ATOMIC_ACQUIRE);
    return result;
  }
}

}  // namespace cpu_device::detail

inline int atomicAdd(int* address, int value) { return cpu_device::detail::atomic_add(address, value); }
inline unsigned int atomicAdd(unsigned int* address, unsigned int value) {
  return cpu_device::detail::atomic_add(address, value);
}
inline unsigned long long atomicAdd(unsigned long long* address, unsigned long long value) {
  return cpu_device::detail::atomic_add(address, value);
}
inline float atomicAdd(float* address, float value) { return cpu_device::detail::atomic_add(address, value); }
inline double atomicAdd(double* address, double value) { return cpu_device::detail::atomic_add(address, value); }

inline int atomicSub(int* address, int value) {
  return cpu_device::detail::observed(
      address, cpu_device::detail::atomic_at(address).fetch_sub(value, std::memory_order_relaxed));
}
inline unsigned int atomicSub(unsigned int* address, unsigned int value) {
  return cpu_device::detail::observed(
      address, cpu_device::detail::atomic_at(address).fetch_sub(value, std::memory_order_relaxed));
}

template <class T>
requires std::is_same_v<T, int> || std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long long> ||
    std::is_same_v<T, float>
        T atomicExch(T* address, std::type_identity_t<T> value) {
  return cpu_device::detail::observed(
      address, cpu_device::detail::atomic_at(address).exchange(value, std::memory_order_relaxed));
}

template <class T>
requires std::is_same_v<T, int> || std::is_same_v<T, unsigned int> || std::is_same_v<T, long long> ||
    std::is_same_v<T, unsigned long long>
        T atomicMin(T* address, std::type_identity_t<T> value) {
  return cpu_device::detail::atomic_extremum(address, value, [](T candidate, T old) { return candidate < old; });
}
template <class T>
requires std::is_same_v<T, int> || std::is_same_v<T, unsigned int> || std::is_same_v<T, long long> ||
    std::is_same_v<T, unsigned long long>
        T atomicMax(T* address, std::type_identity_t<T> value) {
  return cpu_device::detail::atomic_extremum(address, value, [](T candidate, T old) { return candidate > old; });
}

/// ((old >= limit) ? 0 : old + 1)
inline unsigned int atomicInc(unsigned int* address, unsigned int limit) {
  return cpu_device::detail::atomic_update(address, [limit](unsigned int old) { return old >= limit ? 0u : old + 1; });
}
/// ((old == 0 || old > limit) ? limit : old - 1)
inline unsigned int atomicDec(unsigned int* address, unsigned int limit) {
  return cpu_device::detail::atomic_update(
      address, [limit](unsigned int old) { return old == 0 || old > limit ? limit : old - 1; });
}

template <class T>
requires std::is_same_v<T, int> || std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long long> T
atomicAnd(T* address, std::type_identity_t<T> value) {
  return cpu_device::detail::observed(
      address, cpu_device::detail::atomic_at(address).fetch_and(value, std::memory_order_relaxed));
}
template <class T>
requires std::is_same_v<T, int> || std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long long> T
atomicOr(T* address, std::type_identity_t<T> value) {
  return cpu_device::detail::observed(
      address, cpu_device::detail::atomic_at(address).fetch_or(value, std::memory_order_relaxed));
}
template <class T>
requires std::is_same_v<T, int> || std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long long> T
atomicXor(T* address, std::type_identity_t<T> value) {
  return cpu_device::detail::observed(
      address, cpu_device::detail::atomic_at(address).fetch_xor(value, std::memory_order_relaxed));
}

inline unsigned short atomicCAS(unsigned short* address, unsigned short compare, unsigned short value) {
  return cpu_device::detail::atomic_cas(address, compare, value);
}
inline int atomicCAS(int* address, int compare, int value) {
  return cpu_device::detail::atomic_cas(address, compare, value);
}
inline unsigned int atomicCAS(unsigned int* address, unsigned int compare, unsigned int value) {
  return cpu_device::detail::atomic_cas(address, compare, value);
}
inline unsigned long long atomicCAS(unsigned long long* address, unsigned long long compare, unsigned long long value) {
  return cpu_device::detail::atomic_cas(address, compare, value);
}

/// Orders this thread's memory accesses for every thread of the device.
inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

/// Read-only data path: the data must not change while the kernel runs.
template <class T>
requires std::is_trivially_copyable_v<T> T __ldg(const T* address) { return *address; }
/// Cache-global, cache-all and volatile loads: acquire loads of the current value.
template <cpu_device::detail::CacheOperand T>
T __ldcg(const T* address) {
  return cpu_device::detail::load_acquire(address);
}
template <cpu_device::detail::CacheOperand T>
T __ldcv(const T* address) {
  return cpu_device::detail::load_acquire(address);
}
