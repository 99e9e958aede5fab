#include "usb/diaglog.h"

#include <cstdio>
#include <mutex>

namespace orvek::usb {

void DiagnosticChannel::Write(LogLevel level, std::string_view text) const {
  if (level < LogLevel::Warning) {
    return;
  }
  // One lock for every channel, so that lines from different threads never interleave.
  static std::mutex stderr_lock;
  const std::lock_guard lock(stderr_lock);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace orvek::usb
