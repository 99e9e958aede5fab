#include "image/piececheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

namespace orvek::image {
namespace {

using namespace std::chrono_literals;

// The sender waits for the producer's verdict; a producer that fails or is stopped before
// giving one leaves a failed check, never a sender waiting for ever.
TEST(PieceCheck, TheSenderWaitsForTheFirstVerdictAndAnAbandonedCheckFails) {
  struct Case {
    const char* name;
    std::optional<bool> verdict;  // nothing: the producer goes without giving one
    bool passed;
  };
  for (const Case& c : {Case{"passed", true, true}, Case{"failed", false, false}, Case{"abandoned", {}, false}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const PieceCheck> check;
    auto pending = std::make_unique<PendingCheck>();
    check = pending->verdict();
    auto sender = std::async(std::launch::async, [&check] { return check->passed(); });
    EXPECT_EQ(sender.wait_for(50ms), std::future_status::timeout);
    if (c.verdict) pending->settle(*c.verdict);
    if (c.verdict) pending->settle(!*c.verdict);  // a later verdict changes nothing
    pending.reset();
    ASSERT_EQ(sender.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sender.get(), c.passed);
    EXPECT_EQ(check->passed(), c.passed);
  }
}

}  // namespace
}  // namespace orvek::image
