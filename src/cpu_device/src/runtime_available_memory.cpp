// What the machine can still hold. The device's memory is the host's, shared with everything else running, so
// an allocation is refused (like a full GPU refuses it) when it would not fit into what is available now;
// otherwise the fill of fresh memory would end in the kernel's OOM killer instead of an allocation error.
#include <algorithm>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include "runtime_internal.h"

namespace cpu_device {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// Smaller allocations are never refused: reading the system's figures would cost more than they risk.
constexpr std::size_t kCheckedFrom = 64 * kMiB;

// A "Name:   <n> kB" line of /proc/meminfo, in bytes.
std::optional<std::size_t> meminfo_bytes(std::string const& name) {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::size_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit) {
    if (key == name + ":") return kib * 1024;
  }
  return std::nullopt;
}

// A number from a file of the process's cgroup (v2); none for "max", a missing file or no cgroup.
std::optional<std::size_t> cgroup_bytes(std::string const& file) {
  std::ifstream membership("/proc/self/cgroup");
  std::string line;
  std::string path;
  while (std::getline(membership, line)) {
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  if (path.empty()) return std::nullopt;
  std::ifstream value_file("/sys/fs/cgroup" + path + "/" + file);
  std::size_t value = 0;
  if (!(value_file >> value)) return std::nullopt;
  return value;
}

// Bytes available to this process: MemAvailable, and the room left under its cgroup's memory limit if lower.
std::optional<std::size_t> available_bytes() {
  std::optional<std::size_t> available = meminfo_bytes("MemAvailable");
  const std::optional<std::size_t> limit = cgroup_bytes("memory.max");
  const std::optional<std::size_t> used = cgroup_bytes("memory.current");
  if (limit && used) {
    const std::size_t room = *limit > *used ? *limit - *used : 0;
    available = available ? std::min(*available, room) : room;
  }
  return available;
}

}  // namespace

std::size_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  return pages > 0 && page_size > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size) : 0;
}

std::size_t machine_room_bytes() {
  const std::optional<std::size_t> available = available_bytes();
  if (!available) return static_cast<std::size_t>(-1);
  // Leave the rest of the machine room to breathe: 1/32 of its memory, at least 256 MiB.
  const std::size_t margin = std::max(256 * kMiB, physical_memory_bytes() / 32);
  return *available > margin ? *available - margin : 0;
}

bool machine_can_hold(std::size_t bytes) { return bytes < kCheckedFrom || bytes <= machine_room_bytes(); }

}  // namespace cpu_device
