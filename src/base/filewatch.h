// A watch on the writes into one open file, whatever name or descriptor they come through and
// whatever their writer does to the file's times afterwards. filewatch-posix.cpp (inotify on
// Linux) and filewatch-win32.cpp implement it; where the system cannot watch an open file
// (Windows: ReadDirectoryChangesW reports names in a directory, not writes into one open file,
// and misses writes through other links), the watch is empty and the file's stamps tell alone.
#pragma once

#include "base/uniquefd.h"

namespace orvek::base {

class WriteWatch {
 public:
  WriteWatch() = default;
  // Watches the writes into the open file `fd`; an empty watch when the system cannot.
  static WriteWatch of(int fd);

  bool valid() const { return watch_.valid(); }
  // Whether a write may have come since the last call (an overflowing or dropped watch
  // counts as one); false for an empty watch.
  bool written_since_last_look() const;

 private:
  explicit WriteWatch(UniqueFd watch) : watch_(std::move(watch)) {}
  UniqueFd watch_;
};

}  // namespace orvek::base
