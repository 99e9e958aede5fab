// TcpHandler against real Socket.IO servers that record what they receive: npm socket.io 4.8
// with each choice of transports, and Debian's python3-socketio in its threading mode.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "base/exceptions.h"
#include "driver/tcphandler.h"
#include "feedback_server.h"

namespace orvek::driver {
namespace {

using orvek::testing::FeedbackServer;
using orvek::testing::FeedbackServerOptions;
using orvek::testing::ServerKind;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

FlashOptions job_options(std::optional<std::string> address, std::string id = "job-42",
                         base::PortPath port_path = {1, 4, 2}) {
  FlashOptions opt;
  opt.flashFilePath = "/pkg";
  opt.flashUUid = std::move(id);
  opt.flashPortPath = std::move(port_path);
  opt.tcpAddress = std::move(address);
  return opt;
}

// Each recorded event as one line, its argument exactly as the server decoded it.
std::vector<std::string> event_lines(const FeedbackServer::Records& records) {
  std::vector<std::string> lines;
  for (const auto& record : records) {
    if (record["type"] != "event") continue;
    lines.push_back(record["event"].get<std::string>() + " " + record["args"].dump());
  }
  return lines;
}

// The record types in order, without the moment of an upgrade, which falls where it may.
std::vector<std::string> types_of(const FeedbackServer::Records& records) {
  std::vector<std::string> types;
  for (const auto& record : records)
    if (record["type"] != "upgrade") types.push_back(record["type"]);
  return types;
}

// The event line of "feedback_progress" with `progress`, as event_lines gives it.
std::string progress_line(int progress, const std::string& id = "job-42", const std::string& port = "[1,4,2]") {
  return "feedback_progress [{\"progress\":" + std::to_string(progress) + ",\"id\":\"" + id +
         "\",\"portPath\":" + port + "}]";
}

std::vector<std::string> progress_lines(int first, int last) {
  std::vector<std::string> lines;
  for (int progress = first; progress <= last; ++progress) lines.push_back(progress_line(progress));
  return lines;
}

void send_progress(TcpHandler& handler, int first, int last) {
  for (int progress = first; progress <= last; ++progress) ASSERT_TRUE(handler.send_progress(progress));
}

bool holds_events(const FeedbackServer& server, std::size_t count) {
  return server.wait_until([count](const auto& records) { return event_lines(records).size() >= count; });
}

// The servers a controller may run, each with the transport its events must end up on.
struct ServerCase {
  const char* name;
  FeedbackServerOptions options;
  const char* transport;  // of the events sent once the session settled
};

FeedbackServerOptions server_options(ServerKind kind, std::string transports = "") {
  FeedbackServerOptions options;
  options.kind = kind;
  options.transports = std::move(transports);
  return options;
}

const ServerCase SERVER_CASES[] = {
    {"node, default transports: long-polling upgraded", server_options(ServerKind::node), "websocket"},
    {"node, long-polling only", server_options(ServerKind::node, "polling"), "polling"},
    {"node, WebSocket only", server_options(ServerKind::node, "websocket"), "websocket"},
    {"python threading mode: long-polling only", server_options(ServerKind::python), "polling"},
};

// A loopback port that nobody listens on: bound once by us, then released.
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(TcpHandler, SendsEachEventWithItsMembersInOrder) {
  FeedbackServer server;
  TcpHandler handler(job_options(server.address()));
  ::testing::internal::CaptureStdout();
  handler.retry_connect();
  EXPECT_TRUE(handler.send_progress(37));
  EXPECT_TRUE(handler.send_flash_log("first line\nsecond line ---》"));
  EXPECT_TRUE(handler.send_flash_error_log(base::FlashFileNotExistException("/pkg not exist").message()));
  EXPECT_TRUE(handler.send_flash_result(base::Result::fail));
  EXPECT_TRUE(handler.send_flash_result(base::Result::success));
  handler.close();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(server.wait_for_disconnects(1));

  const auto records = server.records();
  EXPECT_EQ(types_of(records),
            (std::vector<std::string>{"connect", "event", "event", "event", "event", "event", "disconnect"}));
  EXPECT_EQ(event_lines(records),
            (std::vector<std::string>{
                R"(feedback_progress [{"progress":37,"id":"job-42","portPath":[1,4,2]}])",
                R"(feedback_log [{"log":"first line\nsecond line ---》","id":"job-42","portPath":[1,4,2]}])",
                R"(feedback_error_log [{"log":"\n【Code】 20001\n【Reason】The flashing path does not exist\n)"
                R"(【Detail】/pkg not exist","id":"job-42","portPath":[1,4,2]}])",
                R"(feedback_result [{"result":"fail","id":"job-42","portPath":[1,4,2]}])",
                R"(feedback_result [{"result":"success","id":"job-42","portPath":[1,4,2]}])",
            }));
  // The client left the namespace itself rather than vanishing.
  EXPECT_EQ(records.back()["reason"], "client namespace disconnect");
}

// Every kind of server gets every event whole and in order, with its members in order, on
// the transport the server allows (the WebSocket once the default server took the upgrade);
// the client leaves the namespace itself at the end.
TEST(TcpHandler, EveryServerKindReceivesEveryEventInOrder) {
  for (const auto& c : SERVER_CASES) {
    SCOPED_TRACE(c.name);
    FeedbackServer server(c.options);
    TcpHandler handler(job_options(server.address(), "job-x", {2, 1}));
    ::testing::internal::CaptureStdout();
    handler.retry_connect();
    std::vector<std::string> expected;
    for (int progress = 1; progress <= 20; ++progress) {
      EXPECT_TRUE(handler.send_progress(progress));
      expected.push_back(progress_line(progress, "job-x", "[2,1]"));
    }
    // Sent once the server holds the first ones: by then the default server took the upgrade.
    ASSERT_TRUE(holds_events(server, 20));
    if (std::string(c.transport) == "websocket" && c.options.transports.empty()) {
      ASSERT_TRUE(server.wait_until([](const auto& records) {
        for (const auto& record : records)
          if (record["type"] == "upgrade") return record["transport"] == "websocket";
        return false;
      }));
    }
    EXPECT_TRUE(handler.send_flash_log("line 1\nline 2 ---》 $$ 5$"));
    EXPECT_TRUE(handler.send_flash_error_log("\n【Code】 20001\n【Reason】The flashing path does not exist"));
    for (int progress = 21; progress <= 100; ++progress) {
      EXPECT_TRUE(handler.send_progress(progress));
      expected.push_back(progress_line(progress, "job-x", "[2,1]"));
    }
    EXPECT_TRUE(handler.send_flash_result(base::Result::success));
    handler.close();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    expected.insert(expected.begin() + 20,
                    {R"(feedback_log [{"log":"line 1\nline 2 ---》 $$ 5$","id":"job-x","portPath":[2,1]}])",
                     R"(feedback_error_log [{"log":"\n【Code】 20001\n【Reason】The flashing path does not exist",)"
                     R"("id":"job-x","portPath":[2,1]}])"});
    expected.push_back(R"(feedback_result [{"result":"success","id":"job-x","portPath":[2,1]}])");
    ASSERT_TRUE(server.wait_for_disconnects(1));

    const auto records = server.records();
    EXPECT_EQ(event_lines(records), expected);
    EXPECT_EQ(server.records_of("connect").size(), 1u);
    EXPECT_EQ(records.back()["reason"], "client namespace disconnect");
    std::size_t on_transport = 0;
    for (const auto& record : server.records_of("event")) on_transport += record["transport"] == c.transport;
    EXPECT_GE(on_transport, expected.size() - 20) << "events after the first twenty on " << c.transport;
  }
}

TEST(TcpHandler, ConnectsToTheHostAndPortOfTheFirstTwoPieces) {
  FeedbackServer server;
  const std::string port = std::to_string(server.port());
  const struct {
    const char* name;
    std::string address;
  } cases[] = {
      {"ip and port", "127.0.0.1:" + port},
      {"third piece dropped", "127.0.0.1:" + port + ":/ignored"},
      {"host name", "localhost:" + port},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpHandler handler(job_options(c.address, c.name, {3}));
    ASSERT_NO_THROW(handler.retry_connect());
    EXPECT_TRUE(handler.send_flash_log(c.address));
    handler.close();
    expected.push_back("feedback_log [{\"log\":\"" + c.address + "\",\"id\":\"" + c.name + "\",\"portPath\":[3]}]");
  }
  ASSERT_TRUE(server.wait_for_disconnects(std::size(cases)));
  EXPECT_EQ(event_lines(server.records()), expected);
}

TEST(TcpHandler, WithoutAddressStaysUnconnectedAndSilent) {
  TcpHandler handler(job_options(std::nullopt));
  ::testing::internal::CaptureStdout();
  const auto start = Clock::now();
  handler.retry_connect();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_FALSE(handler.send_progress(5));
  EXPECT_FALSE(handler.send_flash_log("info"));
  EXPECT_FALSE(handler.send_flash_error_log("error"));
  EXPECT_FALSE(handler.send_flash_result(base::Result::success));
  handler.close();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// One attempt, the 2-second pause, then the error; its detail is the attempt's failure text.
TEST(TcpHandler, UnreachableServerFailsAfterOneAttemptAndOnePause) {
  const struct {
    const char* name;
    std::string address;
    std::string detail;  // exact, or only the prefix when `exact` is false
    bool exact;
  } cases[] = {
      {"nobody listening", "127.0.0.1:" + std::to_string(unused_port()), "Connection error Connection refused", true},
      {"no port", "127.0.0.1", "Feedback address without a port: 127.0.0.1", true},
      // The resolver's wording differs between systems; the prefix and some text must be there.
      {"unresolvable host", "no-such-host.invalid:5000", "Connection error ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpHandler handler(job_options(c.address));
    const auto start = Clock::now();
    try {
      handler.retry_connect();
      ADD_FAILURE() << "connected";
    } catch (const base::TcpFeedBackConnectError& error) {
      const auto elapsed = Clock::now() - start;
      EXPECT_GE(elapsed, 2s);
      EXPECT_LT(elapsed, 3500ms) << "more than one attempt or a second pause";
      EXPECT_EQ(error.code().code, 20011);
      const std::string message = error.message();
      const std::string head = "\n【Code】 20011\n【Reason】TCP connection error\n【Detail】";
      ASSERT_EQ(message.substr(0, head.size()), head);
      const std::string detail = message.substr(head.size());
      if (c.exact) {
        EXPECT_EQ(detail, c.detail);
      } else {
        EXPECT_EQ(detail.substr(0, c.detail.size()), c.detail);
        EXPECT_GT(detail.size(), c.detail.size());
      }
    }
    EXPECT_FALSE(handler.send_flash_log("not connected"));
  }
}

// A peer that accepts TCP but speaks no WebSocket: the failure is not the system's, and every
// attempt reaches the peer.
TEST(TcpHandler, RetriesUpToMaxTryWithAPauseAfterEach) {
  FeedbackServerOptions options;
  options.raw_tcp = true;
  FeedbackServer peer(options);
  TcpHandler handler(job_options(peer.address()));
  const auto start = Clock::now();
  try {
    handler.retry_connect(2);
    ADD_FAILURE() << "connected";
  } catch (const base::TcpFeedBackConnectError& error) {
    EXPECT_GE(Clock::now() - start, 4s);
    const std::string message = error.message();
    EXPECT_NE(message.find("【Detail】Engine.IO handshake: "), std::string::npos) << message;
    EXPECT_EQ(message.find("Connection error"), std::string::npos) << message;
  }
  EXPECT_EQ(peer.records_of("tcp-connection").size(), 2u);
}

TEST(TcpHandler, NamespaceRefusalIsTheFailureText) {
  FeedbackServerOptions options;
  options.refuse = "not on the bench list";
  FeedbackServer server(options);
  TcpHandler handler(job_options(server.address()));
  try {
    handler.retry_connect();
    ADD_FAILURE() << "connected";
  } catch (const base::TcpFeedBackConnectError& error) {
    const std::string message = error.message();
    const std::string tail =
        "【Detail】Socket.IO namespace connect: the server refused the connection: not on the bench list";
    ASSERT_GE(message.size(), tail.size());
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
  }
  EXPECT_TRUE(server.records_of("connect").empty());
}

// The server pings every second and drops a client that has not answered in time, on each
// transport: the connection lives through several pings between two events. (The Python
// server does not show pongs; that it kept the client is what counts there.)
TEST(TcpHandler, ConnectionOutlivesSeveralPings) {
  for (const auto& base : {SERVER_CASES[0], SERVER_CASES[1], SERVER_CASES[3]}) {
    SCOPED_TRACE(base.name);
    FeedbackServerOptions options = base.options;
    options.ping_interval_ms = 1000;
    options.ping_timeout_ms = options.kind == ServerKind::python ? 1000 : 500;
    FeedbackServer server(options);
    TcpHandler handler(job_options(server.address()));
    handler.retry_connect();
    EXPECT_TRUE(handler.send_progress(10));
    std::this_thread::sleep_for(3500ms);
    EXPECT_TRUE(handler.send_progress(20));
    handler.close();
    ASSERT_TRUE(server.wait_for_disconnects(1));

    const auto records = server.records();
    if (options.kind == ServerKind::node) {
      EXPECT_EQ(types_of(records),
                (std::vector<std::string>{"connect", "event", "pong", "pong", "pong", "event", "disconnect"}));
    } else {
      EXPECT_EQ(types_of(records), (std::vector<std::string>{"connect", "event", "event", "disconnect"}));
    }
    EXPECT_EQ(event_lines(records), (std::vector<std::string>{progress_line(10), progress_line(20)}));
    EXPECT_EQ(records.back()["reason"], "client namespace disconnect");
  }
}

// Node closes a kept HTTP connection after 5 idle seconds. A long-polling client that sends
// nothing for longer must open a new one for its next POST, not take the closed one for a lost
// server: one session, every event.
TEST(TcpHandler, IdleLongPollingConnectionClosedByTheServerIsOpenedAgain) {
  FeedbackServer server(server_options(ServerKind::node, "polling"));
  TcpHandler handler(job_options(server.address()));
  ::testing::internal::CaptureStdout();
  handler.retry_connect();
  EXPECT_TRUE(handler.send_progress(10));
  // Node's keepAliveTimeout, checked once a second.
  std::this_thread::sleep_for(7s);
  EXPECT_TRUE(handler.send_progress(20));
  handler.close();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(server.wait_for_disconnects(1));
  EXPECT_EQ(types_of(server.records()), (std::vector<std::string>{"connect", "event", "event", "disconnect"}));
  EXPECT_EQ(event_lines(server.records()), (std::vector<std::string>{progress_line(10), progress_line(20)}));
}

TEST(TcpHandler, CloseDeliversEveryQueuedEventInOrder) {
  FeedbackServer server;
  TcpHandler handler(job_options(server.address(), "burst", {2, 1}));
  handler.retry_connect();
  std::vector<std::string> expected;
  for (int progress = 1; progress <= 100; ++progress) {
    ASSERT_TRUE(handler.send_progress(progress));
    expected.push_back("feedback_progress [{\"progress\":" + std::to_string(progress) +
                       ",\"id\":\"burst\",\"portPath\":[2,1]}]");
  }
  ASSERT_TRUE(handler.send_flash_log("---》Successful flashing!"));
  ASSERT_TRUE(handler.send_flash_result(base::Result::success));
  handler.close();
  expected.push_back(R"(feedback_log [{"log":"---》Successful flashing!","id":"burst","portPath":[2,1]}])");
  expected.push_back(R"(feedback_result [{"result":"success","id":"burst","portPath":[2,1]}])");
  ASSERT_TRUE(server.wait_for_disconnects(1));
  EXPECT_EQ(event_lines(server.records()), expected);
}

// The events of a restarted server: those sent while it was down and after, in order,
// preceded on a WebSocket by repeats of those the first server was not seen to read (sent
// since its last ping). Gives the first progress the second server received.
int check_received_again(const FeedbackServer& second, const char* transport, int first_missed, int last) {
  const auto events = event_lines(second.records());
  const int from = last + 1 - static_cast<int>(events.size());
  EXPECT_EQ(events, progress_lines(from, last));
  if (std::string(transport) == "polling") {
    EXPECT_EQ(from, first_missed) << "no repeats on long-polling";
  } else {
    EXPECT_LE(from, first_missed);
    EXPECT_GE(from, 1);
  }
  return from;
}

// The server dies after its tenth event (killed, no orderly close) while the job goes on.
// Sends keep giving true; the client reconnects by itself once the server is back at its
// address, and the new server receives every later event, in order, the ones sent while it
// was down first. Standard output only says what happened to the connection.
TEST(TcpHandler, ServerKilledAndStartedAgainReceivesTheRest) {
  for (const auto& c : SERVER_CASES) {
    SCOPED_TRACE(c.name);
    FeedbackServerOptions options = c.options;
    options.kill_after = 10;
    FeedbackServer first(options);
    TcpHandler handler(job_options(first.address()));
    handler.retry_connect();
    ::testing::internal::CaptureStdout();
    send_progress(handler, 1, 10);
    ASSERT_TRUE(first.wait_for_exit());
    send_progress(handler, 11, 20);

    options.kill_after = 0;
    options.port = first.port();
    FeedbackServer second(options);
    // Back without the job's help: the client's own reconnection delivers what waited.
    EXPECT_TRUE(holds_events(second, 10));
    send_progress(handler, 21, 30);
    handler.close();
    const auto printed = lines_of(::testing::internal::GetCapturedStdout());

    EXPECT_EQ(event_lines(first.records()), progress_lines(1, 10));
    ASSERT_TRUE(second.wait_for_disconnects(1));
    check_received_again(second, c.transport, 11, 30);
    EXPECT_EQ(second.records_of("connect").size(), 1u);
    EXPECT_EQ(second.records().back()["reason"], "client namespace disconnect");
    ASSERT_EQ(printed.size(), 2u);
    const std::string lost = "feedback connection lost (";
    EXPECT_EQ(printed[0].substr(0, lost.size()), lost) << printed[0];
    EXPECT_NE(printed[0].find("); reconnecting, the events wait for it"), std::string::npos) << printed[0];
    EXPECT_EQ(printed[1], "feedback connection made again");
  }
}

// On a WebSocket a ping from the server after the events proves it read them: killed after
// a ping, a server restarted at its address gets no repeats. Killed with no ping since the
// events, it gets them again: an orderly end of the connection (what a system does for a
// killed process that had read everything, but also a proxy for one that had not) proves
// nothing.
TEST(TcpHandler, OnAWebSocketOnlyAPingProvesWhatTheServerRead) {
  const struct {
    const char* name;
    bool ping_after_events;
    int first_received_again;
  } cases[] = {{"killed after a ping", true, 11}, {"killed before any ping", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedbackServerOptions options = server_options(ServerKind::node, "websocket");
    options.ping_interval_ms = c.ping_after_events ? 300 : 25000;
    FeedbackServer first(options);
    TcpHandler handler(job_options(first.address()));
    handler.retry_connect();
    ::testing::internal::CaptureStdout();
    send_progress(handler, 1, 10);
    ASSERT_TRUE(holds_events(first, 10));
    if (c.ping_after_events) {
      // A pong recorded after the tenth event answers a ping the client read after it.
      ASSERT_TRUE(first.wait_until([](const auto& records) { return records.back()["type"] == "pong"; }));
    }
    first.kill();
    send_progress(handler, 11, 20);
    options.port = first.port();
    FeedbackServer second(options);
    EXPECT_TRUE(holds_events(second, 10));
    handler.close();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(second.wait_for_disconnects(1));
    EXPECT_EQ(check_received_again(second, "websocket", 11, 20), c.first_received_again);
  }
}

// The server dies for good in the middle of the job: what it was not seen to read is on
// standard output as console lines when the job closes, in order and as the job would have
// printed it without a server; what it answered for on long-polling is not. On a WebSocket
// with no ping since the first events, those come out again too. Closing waits for one
// attempt, not for a server.
TEST(TcpHandler, ServerGoneForGoodLeavesWhatItMissedAsConsoleLines) {
  const struct {
    ServerCase server;
    const char* printed_from;  // the console lines of the events not proven read
    const char* count;
  } cases[] = {{SERVER_CASES[2], "$$progress$$1$$\n$$progress$$2$$\n$$progress$$3$$\n", "9"},
               {SERVER_CASES[3], "", "6"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server.name);
    FeedbackServerOptions options = c.server.options;
    options.kill_after = 3;
    FeedbackServer server(options);
    TcpHandler handler(job_options(server.address()));
    handler.retry_connect();
    ::testing::internal::CaptureStdout();
    send_progress(handler, 1, 3);
    ASSERT_TRUE(server.wait_for_exit());
    send_progress(handler, 4, 5);
    EXPECT_TRUE(handler.send_flash_log("a$$b\nsecond line"));
    EXPECT_TRUE(handler.send_flash_error_log("\n【Code】 20004\n【Detail】x"));
    EXPECT_TRUE(handler.send_progress(100));
    EXPECT_TRUE(handler.send_flash_result(base::Result::fail));
    const auto start = Clock::now();
    handler.close();
    EXPECT_LT(Clock::now() - start, 3500ms);
    const std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(event_lines(server.records()), progress_lines(1, 3));
    const std::string tail = std::string("feedback server did not receive ") + c.count +
                             " event(s); they follow as console lines\n" + c.printed_from +
                             "$$progress$$4$$\n$$progress$$5$$\n$$info$$a$\\$b\nsecond line$$\n"
                             "$$error$$\n【Code】 20004\n【Detail】x$$\n$$progress$$100$$\n$$result$$fail$$\n";
    ASSERT_GE(printed.size(), tail.size()) << printed;
    EXPECT_EQ(printed.substr(printed.size() - tail.size()), tail) << printed;
    EXPECT_EQ(printed.rfind("feedback connection lost (", 0), 0u) << printed;
    EXPECT_EQ(lines_of(printed.substr(0, printed.size() - tail.size())).size(), 1u) << printed;
  }
}

// A server that stops reading must not hold the job: close gives up after its time limit.
// Nothing the stopped server was not seen to read is lost: not a POST it never answered, nor
// WebSocket bytes its system acknowledged (a stopped process still has a kernel that does)
// with no packet from the server after them. Both come back as console lines.
TEST(TcpHandler, CloseIsBoundedWhenTheServerHangs) {
  const std::string printed =
      "feedback server did not receive 1 event(s); they follow as console lines\n$$info$$into the void$$\n";
  const struct {
    const char* name;
    const char* transports;
  } cases[] = {{"WebSocket", "websocket"}, {"long-polling", "polling"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedbackServer server(server_options(ServerKind::node, c.transports));
    TcpHandler handler(job_options(server.address()));
    handler.retry_connect();
    server.pause();
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(handler.send_flash_log("into the void"));
    const auto start = Clock::now();
    handler.close();
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), printed);
    EXPECT_GE(elapsed, 3s);
    EXPECT_LT(elapsed, 4s);
    server.resume();
  }
}

}  // namespace
}  // namespace orvek::driver
