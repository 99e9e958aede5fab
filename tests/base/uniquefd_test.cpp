// The descriptor owner closes what it owns exactly once, whoever holds it last.
#include "base/uniquefd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace orvek::base {
namespace {

// F_GETFD only reads the descriptor's flags, so the probe changes nothing; it fails once the
// number is closed.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhenTheLastOwnerGoes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  // The plain number is kept because the moves leave the owners empty, and it is still needed
  // after the block.
  const int fd = fds[0];
  {
    UniqueFd first(fd);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), fd);
    UniqueFd third;
    // Declared last, `third` is destroyed first and closes the pipe end; the two emptied owners
    // then go without touching it.
    third = std::move(second);
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));
}

TEST(UniqueFd, AssigningOverAnOwnerClosesWhatItHeld) {
  int a[2];
  int b[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  ::close(a[1]);
  ::close(b[1]);
  UniqueFd owner(a[0]);
  // The assignment itself must close a[0]; the temporary, emptied by the move, must not close
  // b[0].
  owner = UniqueFd(b[0]);
  EXPECT_FALSE(is_open(a[0]));
  EXPECT_TRUE(is_open(b[0]));
  owner.reset();
  EXPECT_FALSE(is_open(b[0]));
  EXPECT_FALSE(owner.valid());
}

}  // namespace
}  // namespace orvek::base
