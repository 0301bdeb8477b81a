// OpenMP after fork, for the CPU device build's Thrust; the CUDA build has nothing here.
#if defined(KORVEX_DEVICE_CPU)
#include "thrust_policy.h"

#include <omp.h>
#include <pthread.h>

namespace korvex {
namespace {

// The team threads of an OpenMP master are not copied by fork, and the child's first parallel region on the
// forking thread would wait for them forever. A team of one needs none.
thread_local bool runs_openmp_teams = false;

void after_fork_in_child() {
  if (runs_openmp_teams) omp_set_num_threads(1);
}

}  // namespace

void note_openmp_use() {
  static const bool handler_registered = pthread_atfork(nullptr, nullptr, &after_fork_in_child) == 0;
  (void)handler_registered;
  runs_openmp_teams = true;
}

}  // namespace korvex
#endif
