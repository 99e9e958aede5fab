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

 private:
  int fd_ = -1;
};

}  // namespace orvek::base
