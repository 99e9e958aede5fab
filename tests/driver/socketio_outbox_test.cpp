// The outbox keeps every event until a transport knows the server has it, and gives back what
// a lost transport may have dropped, ahead of what is still unsent.
#include <gtest/gtest.h>

#include "driver/socketio_outbox.h"

namespace orvek::driver {
namespace {

QueuedEvent event(const std::string& packet) { return QueuedEvent{"e", nlohmann::ordered_json::object(), packet}; }

std::vector<std::string> packets_of(Outbox& outbox) {
  std::vector<std::string> packets;
  for (const auto& left : outbox.drain()) packets.push_back(left.packet);
  return packets;
}

TEST(Outbox, HandsOutWhatFitsTheBudgetTheFirstEventAlways) {
  Outbox outbox;
  for (const char* packet : {"aaaa", "bb", "cc", "dddddddd"}) outbox.push(event(packet));
  // "aaaa" + separator + "bb" = 7 bytes; "cc" would make 10.
  EXPECT_EQ(outbox.hand_out(9, SIZE_MAX), (std::vector<std::string>{"aaaa", "bb"}));
  EXPECT_EQ(outbox.hand_out(9, 1), (std::vector<std::string>{"cc"}));
  // Larger than the budget on its own: it still goes, alone.
  EXPECT_EQ(outbox.hand_out(3, SIZE_MAX), (std::vector<std::string>{"dddddddd"}));
  EXPECT_FALSE(outbox.has_unsent());
  EXPECT_TRUE(outbox.hand_out(100, SIZE_MAX).empty());
}

TEST(Outbox, ConfirmedEventsLeaveTheRestGoAgainInOrder) {
  Outbox outbox;
  for (const char* packet : {"1", "2", "3", "4"}) outbox.push(event(packet));
  EXPECT_EQ(outbox.hand_out(100, 3).size(), 3u);
  outbox.confirm(1);
  outbox.push(event("5"));
  // The transport is lost with "2" and "3": they go out again before "4" and "5".
  outbox.take_back();
  EXPECT_EQ(outbox.hand_out(100, SIZE_MAX), (std::vector<std::string>{"2", "3", "4", "5"}));
  outbox.confirm(2);
  EXPECT_FALSE(outbox.empty());
  EXPECT_EQ(packets_of(outbox), (std::vector<std::string>{"4", "5"}));
  EXPECT_TRUE(outbox.empty());
}

}  // namespace
}  // namespace orvek::driver
