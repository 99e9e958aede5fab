/*
 * Builds outgoing request targets, payload bodies and event frames, and reads incoming ones,
 * without keeping any state between calls. A session starts with the open packet, whose parsing
 * throws when a required member is missing or has the wrong type. Later bodies are split into
 * packets and sorted by kind, where an unexpected packet is no error but falls into a catch-all
 * kind.
 */
#include "driver/socketio_packet.h"

#include <algorithm>
#include <cctype>

namespace orvek::driver::socketio {
namespace {

constexpr char ENGINE_OPEN = '0';
constexpr char ENGINE_CLOSE = '1';
constexpr char ENGINE_PING = '2';
constexpr char ENGINE_PONG = '3';
constexpr char ENGINE_MESSAGE = '4';
constexpr char ENGINE_NOOP = '6';
constexpr char SOCKET_CONNECT = '0';
constexpr char SOCKET_DISCONNECT = '1';
constexpr char SOCKET_CONNECT_ERROR = '4';
constexpr std::string_view SOCKET_EVENT_PREFIX = "42";
constexpr char RECORD_SEPARATOR = '\x1e';
constexpr std::string_view ENDPOINT = "/socket.io/?EIO=4&transport=";
constexpr std::string_view WEBSOCKET = "websocket";

std::string session_target(std::string_view transport, std::string_view sid) {
  std::string target = std::string(ENDPOINT) + std::string(transport);
  if (sid.empty()) return target;
  target += "&sid=";
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const char c : sid) {
    // isalnum is undefined for negative values and char may be signed, hence the unsigned byte,
    // which also keeps both hex indexes below 16. A "+" (0x2B) becomes "%2B".
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      target += c;
    } else {
      target += '%';
      target += HEX[byte >> 4];
      target += HEX[byte & 0xF];
    }
  }
  return target;
}

// A Socket.IO packet for another namespace names it right after the type ("40/admin,").
bool is_default_namespace(std::string_view socket_packet) {
  // Expects the Engine.IO type to be stripped already: "0/admin," is another namespace, while
  // "0{...}" and a lone "0" are the default one.
  return socket_packet.size() < 2 || socket_packet[1] != '/';
}

std::chrono::milliseconds milliseconds_member(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  // The JSON parser stores a non-negative integer as unsigned, so a negative, fractional or quoted
  // value is refused just like a missing one.
  if (found == object.end() || !found->is_number_unsigned()) {
    throw ProtocolError(std::string("Engine.IO open packet without \"") + name + "\"");
  }
  return std::chrono::milliseconds(found->get<std::int64_t>());
}

}  // namespace

OpenParameters parse_open_packet(std::string_view frame) {
  if (frame.empty() || frame.front() != ENGINE_OPEN) {
    throw ProtocolError("expected the Engine.IO open packet, got \"" + std::string(frame) + "\"");
  }
  // With exceptions switched off, malformed text gives a discarded value, which is not an object,
  // so it ends in the same ProtocolError as valid JSON of another type.
  const auto object = nlohmann::json::parse(frame.substr(1), nullptr, false);
  if (!object.is_object()) {
    throw ProtocolError("Engine.IO open packet is not a JSON object: \"" + std::string(frame) + "\"");
  }
  const auto sid = object.find("sid");
  if (sid == object.end() || !sid->is_string()) {
    throw ProtocolError("Engine.IO open packet without \"sid\"");
  }
  OpenParameters open;
  open.sid = sid->get<std::string>();
  open.ping_interval = milliseconds_member(object, "pingInterval");
  open.ping_timeout = milliseconds_member(object, "pingTimeout");
  const auto upgrades = object.find("upgrades");
  if (upgrades != object.end() && upgrades->is_array()) {
    for (const auto& name : *upgrades)
      if (name.is_string()) open.upgrades.push_back(name.get<std::string>());
  }
  const auto max_payload = object.find("maxPayload");
  // A zero or ill-typed limit keeps the default instead of failing the handshake.
  if (max_payload != object.end() && max_payload->is_number_unsigned() && max_payload->get<std::size_t>() > 0)
    open.max_payload = max_payload->get<std::size_t>();
  return open;
}

bool OpenParameters::offers_websocket() const {
  return std::find(upgrades.begin(), upgrades.end(), WEBSOCKET) != upgrades.end();
}

std::string polling_target(std::string_view sid) { return session_target("polling", sid); }

std::string websocket_target(std::string_view sid) { return session_target(WEBSOCKET, sid); }

PacketKind classify(std::string_view frame) {
  if (frame.empty()) return PacketKind::other;
  switch (frame.front()) {
    case ENGINE_CLOSE: return PacketKind::engine_close;
    case ENGINE_PING: return PacketKind::ping;
    // The whole frame is compared, so a plain "3" is not taken for the answer to the probe.
    case ENGINE_PONG: return frame == PROBE_ANSWER ? PacketKind::probe_answer : PacketKind::other;
    case ENGINE_NOOP: return PacketKind::noop;
    case ENGINE_MESSAGE: break;
    default: return PacketKind::other;
  }
  const auto socket_packet = frame.substr(1);
  if (socket_packet.empty() || !is_default_namespace(socket_packet)) return PacketKind::other;
  switch (socket_packet.front()) {
    case SOCKET_CONNECT: return PacketKind::namespace_connected;
    case SOCKET_DISCONNECT: return PacketKind::namespace_disconnect;
    case SOCKET_CONNECT_ERROR: return PacketKind::namespace_refused;
    default: return PacketKind::other;
  }
}

std::vector<std::string> decode_payload(std::string_view body) {
  std::vector<std::string> packets;
  if (body.empty()) return packets;
  std::string_view::size_type start = 0;
  for (;;) {
    const auto end = body.find(RECORD_SEPARATOR, start);
    // For the last packet end is npos, and the length is still at least what remains, so substr
    // takes the rest. A body ending in a separator gives one more, empty packet, which classify()
    // sorts as other.
    packets.emplace_back(body.substr(start, end - start));
    if (end == std::string_view::npos) return packets;
    start = end + 1;
  }
}

std::string encode_payload(const std::vector<std::string>& packets) {
  std::string body;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i > 0) body += RECORD_SEPARATOR;
    body += packets[i];
  }
  return body;
}

std::string refusal_reason(std::string_view frame) {
  // Skips the two type digits. A bare "44" leaves empty text, which does not parse, so the frame
  // itself is returned.
  const auto payload = frame.size() > 2 ? frame.substr(2) : std::string_view{};
  const auto object = nlohmann::json::parse(payload, nullptr, false);
  if (object.is_object()) {
    const auto message = object.find("message");
    if (message != object.end() && message->is_string()) return message->get<std::string>();
  }
  return std::string(frame);
}

std::string encode_event(std::string_view event, const nlohmann::ordered_json& argument) {
  // The event "log" with {"id":1} becomes 42["log",{"id":1}]. Without the replace handler, dump()
  // would throw on invalid UTF-8.
  const nlohmann::ordered_json packet = nlohmann::ordered_json::array({std::string(event), argument});
  return std::string(SOCKET_EVENT_PREFIX) +
         packet.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orvek::driver::socketio
