// What the process asks of its system besides files: the cores it may run on, the local time
// and large memory blocks. system-posix.cpp and system-win32.cpp implement it.
#pragma once

#include <cstddef>
#include <ctime>

namespace orvek::base {

// The number of cores this process may run on (its affinity), at least 1.
int usable_cores();

// `time` as local time of day (thread-safe).
std::tm local_time(std::time_t time);

// Asks the system to back the block [`bytes`, `bytes` + `size`) with huge pages where it does
// that on request; a hint only, nothing happens where it does not.
void advise_huge_pages(void* bytes, std::size_t size);

}  // namespace orvek::base
