#pragma once
// Host work on the device's workers: one task per worker, for host code that must give the kernels' bits
// (subnormals flushed to zero) and should use every core without a second thread pool. The workers block
// while they wait for work, instead of spinning, so that a busy machine does not lose cores to them.
namespace cpu_device {

/// Runs task(context, index) once for every index below `tasks` (at most worker_count(); fewer tasks wake
/// fewer workers), on the device's workers (the calling thread is one of them), with subnormals flushed to
/// zero, and returns when all have returned. A worker may run several tasks in turn, so tasks must not wait
/// for one another; they must not throw. Called from a running kernel, it fails that launch; called from a
/// task, it ends the process, both with a message on stderr.
void run_on_workers(void (*task)(void* context, unsigned index), void* context, unsigned tasks);

}  // namespace cpu_device
