#include "fiber.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#if defined(CPU_DEVICE_ASAN)
#include <sanitizer/asan_interface.h>
#endif

extern "C" void cpu_device_fiber_start();

namespace cpu_device::detail {
namespace {

#if defined(CPU_DEVICE_ASAN)
constexpr std::size_t kStackBytes = 256 * 1024;  // instrumented frames are much larger
#else
constexpr std::size_t kStackBytes = 64 * 1024;
#endif

std::size_t page_bytes() {
  static const std::size_t bytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return bytes;
}

// Callee-saved registers that cpu_device_fiber_switch pops, in stack order.
#if defined(__x86_64__)
struct StartFrame {
  void* r15;
  void* r14;
  void* r13_function;
  void* r12_argument;
  void* rbx;
  void* rbp;
  void* return_address;  // "returns" into cpu_device_fiber_start, leaving rsp 16-byte aligned
};
void fill(StartFrame& f, void (*entry)(void*), void* argument) {
  f = StartFrame{nullptr,
                 nullptr,
                 reinterpret_cast<void*>(entry),
                 argument,
                 nullptr,
                 nullptr,
                 reinterpret_cast<void*>(&cpu_device_fiber_start)};
}
constexpr std::size_t kFrameOffset = sizeof(StartFrame);  // return address at top - 8
#elif defined(__aarch64__)
struct StartFrame {
  void* x19_argument;
  void* x20_function;
  void* x21_x28[8];
  void* x29;
  void* x30_return_address;
  double d8_d15[8];
};
void fill(StartFrame& f, void (*entry)(void*), void* argument) {
  f = StartFrame{};
  f.x19_argument = argument;
  f.x20_function = reinterpret_cast<void*>(entry);
  f.x30_return_address = reinterpret_cast<void*>(&cpu_device_fiber_start);
}
constexpr std::size_t kFrameOffset = sizeof(StartFrame);  // sp = top after the pops
#endif

}  // namespace

FiberContext thread_stack_context() {
  FiberContext context;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    void* bottom = nullptr;
    pthread_attr_getstack(&attributes, &bottom, &context.stack_size);
    context.stack_bottom = bottom;
    pthread_attr_destroy(&attributes);
  }
  return context;
}

Fiber::Fiber(std::size_t color) : mapping_bytes_(kStackBytes + page_bytes()), top_offset_(color * 576 % 4096) {
  mapping_ = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping_ == MAP_FAILED) throw std::bad_alloc();
  // The lowest page stays inaccessible: a stack overflow faults instead of corrupting memory.
  if (mprotect(mapping_, page_bytes(), PROT_NONE) != 0) {
    munmap(mapping_, mapping_bytes_);
    throw std::bad_alloc();
  }
  context_.stack_bottom = static_cast<char*>(mapping_) + page_bytes();
  context_.stack_size = kStackBytes;
}

Fiber::~Fiber() {
  // The last frames on a fiber never return, so AddressSanitizer's marks of
  // them stay; memory that the system maps here later must not inherit them.
  forget_abandoned_frames();
  munmap(mapping_, mapping_bytes_);
}

void Fiber::prepare(void (*entry)(void*), void* argument) {
  const auto top = reinterpret_cast<std::uintptr_t>(context_.stack_bottom) + context_.stack_size - top_offset_;
  auto* frame = reinterpret_cast<StartFrame*>((top & ~std::uintptr_t{15}) - kFrameOffset);
  fill(*frame, entry, argument);
  context_.stack_pointer = frame;
}

void Fiber::forget_abandoned_frames() {
#if defined(CPU_DEVICE_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(context_.stack_bottom, context_.stack_size);
#endif
}

Fiber& FiberPool::acquire() {
  if (in_use_ == fibers_.size()) fibers_.push_back(std::make_unique<Fiber>(fibers_.size()));
  return *fibers_[in_use_++];
}

void FiberPool::release_all(bool abandoned) {
  if (abandoned) {
    for (std::size_t i = 0; i < in_use_; ++i) fibers_[i]->forget_abandoned_frames();
  }
  in_use_ = 0;
}

}  // namespace cpu_device::detail
