#include <windows.h>

#include <bit>
#include <thread>

#include "base/system.h"

namespace orvek::base {

int usable_cores() {
  DWORD_PTR process = 0, system = 0;
  int cores = 0;
  // The mask covers this process's processor group, the one it runs in unless it asked.
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) != 0) {
    cores = std::popcount(static_cast<unsigned long long>(process));
  }
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return cores > 0 ? cores : 1;
}

std::tm local_time(std::time_t time) {
  std::tm local{};
  ::localtime_s(&local, &time);
  return local;
}

// Large pages on Windows need a privilege that a flash job does not hold: nothing to ask.
void advise_huge_pages(void*, std::size_t) {}

}  // namespace orvek::base
