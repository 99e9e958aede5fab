/*
 * One deque holds the events, and a counter splits it: those before it are with a transport, those
 * after it still wait. Taking back resets only the counter, which keeps the order.
 */
#include "driver/socketio_outbox.h"

#include <algorithm>
#include <iterator>

namespace orvek::driver {

void Outbox::push(QueuedEvent event) { events_.push_back(std::move(event)); }

std::vector<std::string> Outbox::hand_out(std::size_t budget, std::size_t max_count) {
  std::vector<std::string> packets;
  std::size_t used = 0;
  while (handed_out_ < events_.size() && packets.size() < max_count) {
    const std::string& packet = events_[handed_out_].packet;
    // One byte more for the separator between two packets of a long-polling body.
    const std::size_t cost = packet.size() + (packets.empty() ? 0 : 1);
    // With a budget of 10, packets of 6 and 3 bytes fit together (6 + 1 + 3).
    if (!packets.empty() && used + cost > budget) break;
    used += cost;
    packets.push_back(packet);
    ++handed_out_;
  }
  return packets;
}

void Outbox::confirm(std::size_t count) {
  // Clamped so that events never handed out cannot be erased.
  count = std::min(count, handed_out_);
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(count));
  handed_out_ -= count;
}

std::vector<QueuedEvent> Outbox::drain() {
  std::vector<QueuedEvent> left(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  handed_out_ = 0;
  return left;
}

}  // namespace orvek::driver
