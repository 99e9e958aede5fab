// The texts of Engine.IO 4 and Socket.IO 5 as a reporting client meets them: one Engine.IO
// packet per WebSocket text frame, or several in one long-polling HTTP body separated by the
// record separator (0x1E); the packet's first character is the Engine.IO type, and a
// "message" packet carries one Socket.IO packet whose first character is the Socket.IO type.
// Only the default namespace and what a sender needs are understood here.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvek::driver::socketio {

inline constexpr std::string_view PONG = "3";
inline constexpr std::string_view CONNECT_DEFAULT_NAMESPACE = "40";
inline constexpr std::string_view DISCONNECT_DEFAULT_NAMESPACE = "41";
// Ends the Engine.IO session; a long-polling client sends it when it leaves.
inline constexpr std::string_view CLOSE_SESSION = "1";
// The upgrade from long-polling: the probe on the new WebSocket, the server's answer, and
// the packet that moves the session onto the WebSocket.
inline constexpr std::string_view PROBE = "2probe";
inline constexpr std::string_view PROBE_ANSWER = "3probe";
inline constexpr std::string_view UPGRADE = "5";
// What the servers take in one long-polling body when they do not say (maxHttpBufferSize).
inline constexpr std::size_t DEFAULT_MAX_PAYLOAD = 1000000;
// The most packets one long-polling body may carry: python-engineio refuses a body of more.
inline constexpr std::size_t MAX_PACKETS_PER_PAYLOAD = 16;

// Request targets under the default endpoint path "/socket.io/", Engine.IO 4. An empty `sid`
// asks for a new session (the handshake); otherwise it names the session, percent-encoded.
std::string polling_target(std::string_view sid);
std::string websocket_target(std::string_view sid);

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
  // Transports the session may move to ("websocket" when the server takes it).
  std::vector<std::string> upgrades;
  // The most a long-polling body may hold, in bytes.
  std::size_t max_payload = DEFAULT_MAX_PAYLOAD;

  bool offers_websocket() const;
};

// Parses the first packet of a session, "0" followed by a JSON object. "upgrades" and
// "maxPayload" may be absent (no upgrade, DEFAULT_MAX_PAYLOAD).
// Throws ProtocolError when the packet is not an open packet or lacks a member.
OpenParameters parse_open_packet(std::string_view frame);

enum class PacketKind {
  engine_close,          // "1": the server ends the Engine.IO session
  ping,                  // "2"
  noop,                  // "6"
  probe_answer,          // "3probe": the server takes the upgrade to the WebSocket
  namespace_connected,   // "40{...}": the default namespace accepted us
  namespace_disconnect,  // "41": the server removed us from the default namespace
  namespace_refused,     // "44{...}": connecting to the default namespace was refused
  other,                 // events, acks, other namespaces, pongs, binary placeholders
};

// Sorts one incoming packet. Never throws; an empty or unknown packet is `other`.
PacketKind classify(std::string_view frame);

// The packets of one long-polling body, in order; an empty body holds none.
std::vector<std::string> decode_payload(std::string_view body);
// One long-polling body carrying `packets` in order.
std::string encode_payload(const std::vector<std::string>& packets);

// The reason that a "44" packet gives ("message" member of its object), or the frame itself
// when it carries none.
std::string refusal_reason(std::string_view frame);

// The frame for an event with one argument: "42" + ["event", argument].
// Text that is not valid UTF-8 is sent with U+FFFD in place of the bad bytes.
std::string encode_event(std::string_view event, const nlohmann::ordered_json& argument);

}  // namespace orvek::driver::socketio
