#include <sys/inotify.h>
#include <unistd.h>

#include <string>

#include "base/filewatch.h"

namespace orvek::base {

WriteWatch WriteWatch::of(int fd) {
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (!watch.valid() || ::inotify_add_watch(watch.get(), self.c_str(), IN_MODIFY) < 0) return {};
  return WriteWatch(std::move(watch));
}

bool WriteWatch::written_since_last_look() const {
  if (!watch_.valid()) return false;
  // Any event: a write, or an overflowing or dropped watch, which may hide one.
  char events[4096];
  return ::read(watch_.get(), events, sizeof events) > 0;
}

}  // namespace orvek::base
