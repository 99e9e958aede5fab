// The events a Socket.IO client has been asked to send and the server has not yet been seen
// to receive, in the order they were emitted. A transport takes them from the front; they
// stay until the transport knows the server has them, so that a lost connection gives back
// whatever it may have dropped, to go out again on the next one, or to be handed to the
// caller when there is no next one.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvek::driver {

struct QueuedEvent {
  std::string event;
  nlohmann::ordered_json argument;
  std::string packet;  // the Socket.IO event packet as it goes on the wire
};

class Outbox {
 public:
  void push(QueuedEvent event);

  // True while some event has not been handed to a transport yet.
  bool has_unsent() const { return handed_out_ < events_.size(); }
  bool empty() const { return events_.empty(); }

  // Hands the next events to a transport: the first one whatever its size, then those that
  // fit with it in `budget` bytes of packets, at most `max_count`. Gives their packets.
  std::vector<std::string> hand_out(std::size_t budget, std::size_t max_count);
  // The first `count` events handed out have reached the server: they leave.
  void confirm(std::size_t count);
  // The transport that took the handed-out events is gone: they go out again, first.
  void take_back() { handed_out_ = 0; }

  // Everything still here, in order; the outbox is empty afterwards.
  std::vector<QueuedEvent> drain();

 private:
  std::deque<QueuedEvent> events_;
  std::size_t handed_out_ = 0;  // events_[0, handed_out_) are with a transport
};

}  // namespace orvek::driver
