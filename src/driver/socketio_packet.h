// The texts that Engine.IO 4 and Socket.IO 5 put in WebSocket text frames: one Engine.IO
// packet per frame, its first character the Engine.IO type; a "message" packet carries one
// Socket.IO packet whose first character is the Socket.IO type. Only the default namespace
// and what a reporting client needs are understood here.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvek::driver::socketio {

// Request target of the WebSocket upgrade: the default endpoint path, Engine.IO 4,
// WebSocket transport from the first request (no long-polling phase).
inline constexpr std::string_view WEBSOCKET_TARGET = "/socket.io/?EIO=4&transport=websocket";

inline constexpr std::string_view PONG = "3";
inline constexpr std::string_view CONNECT_DEFAULT_NAMESPACE = "40";
inline constexpr std::string_view DISCONNECT_DEFAULT_NAMESPACE = "41";

// A frame that does not follow the protocol; what() says which and why.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the server announces in its Engine.IO "open" packet.
struct OpenParameters {
  std::string sid;
  std::chrono::milliseconds ping_interval{0};
  std::chrono::milliseconds ping_timeout{0};
};

// Parses the first frame of a session, "0" followed by a JSON object.
// Throws ProtocolError when the frame is not an open packet or lacks a member.
OpenParameters parse_open_packet(std::string_view frame);

enum class PacketKind {
  engine_close,           // "1": the server ends the Engine.IO session
  ping,                   // "2"
  noop,                   // "6"
  namespace_connected,    // "40{...}": the default namespace accepted us
  namespace_disconnect,   // "41": the server removed us from the default namespace
  namespace_refused,      // "44{...}": connecting to the default namespace was refused
  other,                  // events, acks, other namespaces, pongs, binary placeholders
};

// Sorts one incoming frame. Never throws; an empty or unknown frame is `other`.
PacketKind classify(std::string_view frame);

// The reason that a "44" packet gives ("message" member of its object), or the frame itself
// when it carries none.
std::string refusal_reason(std::string_view frame);

// The frame for an event with one argument: "42" + ["event", argument].
// Text that is not valid UTF-8 is sent with U+FFFD in place of the bad bytes.
std::string encode_event(std::string_view event, const nlohmann::ordered_json& argument);

}  // namespace orvek::driver::socketio
