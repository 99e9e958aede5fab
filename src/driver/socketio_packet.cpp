#include "driver/socketio_packet.h"

namespace orvek::driver::socketio {
namespace {

constexpr char ENGINE_OPEN = '0';
constexpr char ENGINE_CLOSE = '1';
constexpr char ENGINE_PING = '2';
constexpr char ENGINE_MESSAGE = '4';
constexpr char ENGINE_NOOP = '6';
constexpr char SOCKET_CONNECT = '0';
constexpr char SOCKET_DISCONNECT = '1';
constexpr char SOCKET_CONNECT_ERROR = '4';
constexpr std::string_view SOCKET_EVENT_PREFIX = "42";

// A Socket.IO packet for another namespace names it right after the type ("40/admin,").
bool is_default_namespace(std::string_view socket_packet) {
  return socket_packet.size() < 2 || socket_packet[1] != '/';
}

std::chrono::milliseconds milliseconds_member(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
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
  const auto object = nlohmann::json::parse(frame.substr(1), nullptr, false);
  if (!object.is_object()) {
    throw ProtocolError("Engine.IO open packet is not a JSON object: \"" + std::string(frame) + "\"");
  }
  const auto sid = object.find("sid");
  if (sid == object.end() || !sid->is_string()) {
    throw ProtocolError("Engine.IO open packet without \"sid\"");
  }
  return OpenParameters{sid->get<std::string>(), milliseconds_member(object, "pingInterval"),
                        milliseconds_member(object, "pingTimeout")};
}

PacketKind classify(std::string_view frame) {
  if (frame.empty()) return PacketKind::other;
  switch (frame.front()) {
    case ENGINE_CLOSE:
      return PacketKind::engine_close;
    case ENGINE_PING:
      return PacketKind::ping;
    case ENGINE_NOOP:
      return PacketKind::noop;
    case ENGINE_MESSAGE:
      break;
    default:
      return PacketKind::other;
  }
  const auto socket_packet = frame.substr(1);
  if (socket_packet.empty() || !is_default_namespace(socket_packet)) return PacketKind::other;
  switch (socket_packet.front()) {
    case SOCKET_CONNECT:
      return PacketKind::namespace_connected;
    case SOCKET_DISCONNECT:
      return PacketKind::namespace_disconnect;
    case SOCKET_CONNECT_ERROR:
      return PacketKind::namespace_refused;
    default:
      return PacketKind::other;
  }
}

std::string refusal_reason(std::string_view frame) {
  const auto payload = frame.size() > 2 ? frame.substr(2) : std::string_view{};
  const auto object = nlohmann::json::parse(payload, nullptr, false);
  if (object.is_object()) {
    const auto message = object.find("message");
    if (message != object.end() && message->is_string()) return message->get<std::string>();
  }
  return std::string(frame);
}

std::string encode_event(std::string_view event, const nlohmann::ordered_json& argument) {
  const nlohmann::ordered_json packet = nlohmann::ordered_json::array({std::string(event), argument});
  return std::string(SOCKET_EVENT_PREFIX) +
         packet.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orvek::driver::socketio
