#pragma once
// Stackful fibers: an mmap'd stack with a guard page and a saved stack
// pointer, switched by a few lines of assembly (fiber_switch.S). Every switch
// is announced to AddressSanitizer, so it follows the change of stacks.
#include <cstddef>
#include <memory>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define CPU_DEVICE_ASAN 1
#endif

extern "C" void cpu_device_fiber_switch(void** save_stack_pointer, void* load_stack_pointer);

namespace cpu_device::detail {

/// Where a suspended context resumes, and the stack it runs on.
struct FiberContext {
  void* stack_pointer = nullptr;
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
};

/// Saves the running context in `from` and resumes `to`. `from_ends`: `from`
/// is never resumed (its stack may be reused).
inline void switch_fiber(FiberContext& from, const FiberContext& to, bool from_ends) {
#if defined(CPU_DEVICE_ASAN)
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(from_ends ? nullptr : &fake_stack, to.stack_bottom, to.stack_size);
  cpu_device_fiber_switch(&from.stack_pointer, to.stack_pointer);
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#else
  (void)from_ends;
  cpu_device_fiber_switch(&from.stack_pointer, to.stack_pointer);
#endif
}

/// First call of a fresh fiber's entry function: completes the switch into it.
inline void begin_fiber() {
#if defined(CPU_DEVICE_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

/// The calling OS thread's own stack, as a context to switch back to.
FiberContext thread_stack_context();

/// A stack of its own (64 KiB, more under AddressSanitizer), reused for many
/// CUDA threads one after another.
class Fiber {
 public:
  /// `color` staggers where the stack starts, so that the stacks of a pool,
  /// mapped at equal strides, do not all fall into the same cache sets.
  explicit Fiber(std::size_t color);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  /// Makes the context start entry(argument) on an empty stack when switched to.
  void prepare(void (*entry)(void*), void* argument);
  FiberContext& context() { return context_; }
  /// Clears the marks that frames abandoned on this stack left for AddressSanitizer.
  void forget_abandoned_frames();

 private:
  void* mapping_;
  std::size_t mapping_bytes_;
  std::size_t top_offset_;
  FiberContext context_;
};

/// The fibers of one worker, kept across blocks and launches.
class FiberPool {
 public:
  /// A fiber not in use by the current block (mapped on first need).
  Fiber& acquire();
  /// Returns every fiber; `abandoned`: their threads were stopped mid-way.
  void release_all(bool abandoned);

 private:
  std::vector<std::unique_ptr<Fiber>> fibers_;
  std::size_t in_use_ = 0;
};

}  // namespace cpu_device::detail
