#include <sched.h>
#include <sys/mman.h>

#include <thread>

#include "base/system.h"

namespace orvek::base {

int usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                        ? CPU_COUNT(&allowed)
                        : static_cast<int>(std::thread::hardware_concurrency());
  return cores > 0 ? cores : 1;
}

std::tm local_time(std::time_t time) {
  std::tm local{};
  ::localtime_r(&time, &local);
  return local;
}

void advise_huge_pages(void* bytes, std::size_t size) { ::madvise(bytes, size, MADV_HUGEPAGE); }

}  // namespace orvek::base
