/*
 * Checks the text framing of Engine.IO and Socket.IO in both directions, with literals and no
 * network. Incoming frames are classified, the open packet is parsed into session settings, and a
 * refusal is turned into readable text. Outgoing, the tests pin the exact request targets, event
 * packets and long-polling bodies. Each test stands alone and shares no state with the others.
 */
#include <gtest/gtest.h>

#include "driver/socketio_packet.h"

namespace orvek::driver::socketio {
namespace {

// The first digit is the Engine.IO type, and after a 4 the second digit is the Socket.IO type. A
// namespace path after "40" or "41" changes the result to other, so the digits alone don't decide.
// The probe answer must match as a whole: "3probe" counts, "3" and "3probex" do not.
TEST(SocketIoPacket, ClassifiesIncomingFrames) {
  const struct {
    const char* frame;
    PacketKind kind;
  } cases[] = {
      {"1", PacketKind::engine_close},
      {"2", PacketKind::ping},
      {"2probe", PacketKind::ping},
      {"6", PacketKind::noop},
      {"40{\"sid\":\"abc\"}", PacketKind::namespace_connected},
      {"41", PacketKind::namespace_disconnect},
      {"44{\"message\":\"no\"}", PacketKind::namespace_refused},
      // Other namespaces, events, acks, pongs and nonsense are of no concern to a sender.
      {"40/admin,{\"sid\":\"x\"}", PacketKind::other},
      {"41/admin,", PacketKind::other},
      {"42[\"hello\",1]", PacketKind::other},
      {"431[]", PacketKind::other},
      {"3", PacketKind::other},
      {"3probe", PacketKind::probe_answer},
      {"3probex", PacketKind::other},
      {"4", PacketKind::other},
      {"", PacketKind::other},
      {"x", PacketKind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(classify(c.frame), c.kind);
  }
}

TEST(SocketIoPacket, ReadsTheServersOpenPacket) {
  const auto open = parse_open_packet(
      R"(0{"sid":"lv_VI97HAXpY6yYWAAAC","upgrades":[],"pingInterval":1000,"pingTimeout":500,"maxPayload":1000000})");
  EXPECT_EQ(open.sid, "lv_VI97HAXpY6yYWAAAC");
  EXPECT_EQ(open.ping_interval, std::chrono::milliseconds(1000));
  EXPECT_EQ(open.ping_timeout, std::chrono::milliseconds(500));
  EXPECT_FALSE(open.offers_websocket());
  EXPECT_EQ(open.max_payload, 1000000u);

  // What a server that takes the WebSocket says, and what an older one leaves out.
  const auto upgradable = parse_open_packet(
      R"(0{"sid":"a","upgrades":["websocket"],"pingInterval":25000,"pingTimeout":20000,"maxPayload":4096})");
  EXPECT_TRUE(upgradable.offers_websocket());
  EXPECT_EQ(upgradable.max_payload, 4096u);
  // Upgrades and maxPayload may be absent: no upgrade is offered then, and the payload limit falls
  // back to the default.
  const auto minimal = parse_open_packet(R"(0{"sid":"b","pingInterval":25000,"pingTimeout":20000})");
  EXPECT_FALSE(minimal.offers_websocket());
  EXPECT_EQ(minimal.max_payload, DEFAULT_MAX_PAYLOAD);
}

TEST(SocketIoPacket, RequestTargetsNameTheSession) {
  // An empty session id leaves out the sid parameter altogether, as in the first request, before
  // the server has assigned one.
  EXPECT_EQ(polling_target(""), "/socket.io/?EIO=4&transport=polling");
  EXPECT_EQ(polling_target("lv_VI97-HAX.p~"), "/socket.io/?EIO=4&transport=polling&sid=lv_VI97-HAX.p~");
  EXPECT_EQ(websocket_target(""), "/socket.io/?EIO=4&transport=websocket");
  // A session id is the server's text: anything but the unreserved characters is encoded.
  EXPECT_EQ(websocket_target("a+b/c=&d"), "/socket.io/?EIO=4&transport=websocket&sid=a%2Bb%2Fc%3D%26d");
}

// A long-polling body holds packets separated by the record separator; a text with line
// breaks stays one packet (JSON writes control characters as escapes).
TEST(SocketIoPacket, LongPollingBodiesCarrySeveralPackets) {
  // The literals are split after \x1e because a hex escape takes in every hex digit that follows:
  // "\x1e6" would be read as one escape, not as a separator and a 6.
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> packets;
  } cases[] = {
      {"empty", "", {}},
      {"one", "2", {"2"}},
      {"ping and noop",
       "2\x1e"
       "6",
       {"2", "6"}},
      {"open and connect",
       "0{\"sid\":\"x\"}\x1e"
       "40{\"sid\":\"y\"}",
       {"0{\"sid\":\"x\"}", "40{\"sid\":\"y\"}"}},
      {"empty packet between",
       "2\x1e\x1e"
       "6",
       {"2", "", "6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked both ways, so nothing may be dropped or added: an empty body is zero packets, not
    // one empty packet, while two separators in a row do enclose an empty one.
    EXPECT_EQ(decode_payload(c.body), c.packets);
    EXPECT_EQ(encode_payload(c.packets), c.body);
  }
  nlohmann::ordered_json argument;
  argument["log"] = "a\x1e\nb";
  EXPECT_EQ(decode_payload(encode_payload({"3", encode_event("feedback_log", argument)})),
            (std::vector<std::string>{"3", R"(42["feedback_log",{"log":"a\u001e\nb"}])"}));
}

// A negative duration is reported just like a missing one. Messages about the frame as a whole
// quote it, even when it is empty.
TEST(SocketIoPacket, RejectsMalformedOpenPackets) {
  const struct {
    const char* name;
    const char* frame;
    const char* message;
  } cases[] = {
      {"not an open packet", "40", "expected the Engine.IO open packet, got \"40\""},
      {"empty", "", "expected the Engine.IO open packet, got \"\""},
      {"not JSON", "0{sid", "Engine.IO open packet is not a JSON object: \"0{sid\""},
      {"no sid", R"(0{"pingInterval":1,"pingTimeout":1})", "Engine.IO open packet without \"sid\""},
      {"no interval", R"(0{"sid":"a","pingTimeout":1})", "Engine.IO open packet without \"pingInterval\""},
      {"negative timeout", R"(0{"sid":"a","pingInterval":1,"pingTimeout":-1})",
       "Engine.IO open packet without \"pingTimeout\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_open_packet(c.frame);
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const ProtocolError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(SocketIoPacket, RefusalReasonIsTheServersMessage) {
  EXPECT_EQ(refusal_reason(R"(44{"message":"Not authorized","data":{"code":7}})"), "Not authorized");
  // Without a JSON message to show, the whole frame is returned, its "44" included, so the reason
  // is never blank here.
  EXPECT_EQ(refusal_reason("44"), "44");
  EXPECT_EQ(refusal_reason(R"(44{"text":"x"})"), R"(44{"text":"x"})");
}

TEST(SocketIoPacket, EncodesAnEventWithOneArgumentKeepingMemberOrder) {
  // ordered_json keeps insertion order; the plain json type would sort the keys and put "id"
  // before "log".
  nlohmann::ordered_json argument;
  argument["log"] = "line 1\nline \"2\" 》";
  argument["id"] = "job";
  argument["portPath"] = std::vector<int>{1, 4, 2};
  EXPECT_EQ(encode_event("feedback_log", argument),
            R"(42["feedback_log",{"log":"line 1\nline \"2\" 》","id":"job","portPath":[1,4,2]}])");
}

// A device can send any bytes as text; they must not stop the event from going out.
TEST(SocketIoPacket, ReplacesBytesThatAreNotUtf8) {
  nlohmann::ordered_json argument;
  argument["log"] = std::string("ok\xff\xfe!");
  // Each invalid byte becomes its own U+FFFD (EF BF BD), so two bad bytes give two replacements
  // and the text around them is kept. The JSON library's default dump throws on invalid UTF-8
  // instead.
  EXPECT_EQ(encode_event("feedback_log", argument), "42[\"feedback_log\",{\"log\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD!\"}]");
}

}  // namespace
}  // namespace orvek::driver::socketio
