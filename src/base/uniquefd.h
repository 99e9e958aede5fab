// An open file descriptor with one owner, closed when the owner goes (also when a
// constructor that holds it throws).
#pragma once

#include <utility>

namespace orvek::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes over `fd`; a negative value owns nothing.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, still owned by this object; negative when none.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor, if any; a failure of close is ignored (nothing can be done).
  void reset() noexcept;
  // Closes the descriptor now, so that a failed write-back shows: throws std::system_error
  // when the system reports one. The descriptor is given up either way.
  void close();

 private:
  int fd_ = -1;
};

}  // namespace orvek::base
