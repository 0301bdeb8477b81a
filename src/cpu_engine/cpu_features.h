#pragma once
// Which vector instructions this processor runs, asked at run time, so that one binary picks the fastest form
// of each hot spot; false on processors other than x86-64.
namespace korvex::cpu_engine {

inline bool processor_runs_avx2_fma() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

inline bool processor_runs_f16c_fma() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("f16c") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

}  // namespace korvex::cpu_engine
