/*
 * Hands over and closes descriptors, clearing the stored number before each system close so that
 * the destructor cannot close it again, even when close fails.
 */
#include "base/uniquefd.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvek::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void UniqueFd::close() {
  if (::close(std::exchange(fd_, -1)) != 0) throw std::system_error(errno, std::generic_category(), "close");
}

}  // namespace orvek::base
