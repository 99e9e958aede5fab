// TcpHandler against a real Socket.IO server (npm socket.io 4.8) that records what it receives.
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

std::vector<std::string> types_of(const FeedbackServer::Records& records) {
  std::vector<std::string> types;
  for (const auto& record : records) types.push_back(record["type"]);
  return types;
}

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
  EXPECT_TRUE(
      handler.send_flash_error_log(base::FlashFileNotExistException("/pkg not exist").message()));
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
    expected.push_back("feedback_log [{\"log\":\"" + c.address + "\",\"id\":\"" + c.name +
                       "\",\"portPath\":[3]}]");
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
      {"nobody listening", "127.0.0.1:" + std::to_string(unused_port()),
       "Connection error Connection refused", true},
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
    EXPECT_NE(message.find("【Detail】WebSocket handshake: "), std::string::npos) << message;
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

// The server pings every second and drops a client that has not answered within half a second.
TEST(TcpHandler, ConnectionOutlivesSeveralPings) {
  FeedbackServerOptions options;
  options.ping_interval_ms = 1000;
  options.ping_timeout_ms = 500;
  FeedbackServer server(options);
  TcpHandler handler(job_options(server.address()));
  handler.retry_connect();
  EXPECT_TRUE(handler.send_progress(10));
  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE(handler.send_progress(20));
  handler.close();
  ASSERT_TRUE(server.wait_for_disconnects(1));

  const auto records = server.records();
  EXPECT_EQ(types_of(records),
            (std::vector<std::string>{"connect", "event", "pong", "pong", "pong", "event", "disconnect"}));
  EXPECT_EQ(event_lines(records),
            (std::vector<std::string>{R"(feedback_progress [{"progress":10,"id":"job-42","portPath":[1,4,2]}])",
                                      R"(feedback_progress [{"progress":20,"id":"job-42","portPath":[1,4,2]}])"}));
  EXPECT_EQ(records.back()["reason"], "client namespace disconnect");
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

// The server goes away mid-job: each send then prints why it failed and gives false, and the
// handler keeps trying on later sends without ever blocking the job.
TEST(TcpHandler, ServerGoneMidJobMakesSendsFailWithTheirText) {
  FeedbackServer server;
  TcpHandler handler(job_options(server.address()));
  handler.retry_connect();
  ASSERT_TRUE(handler.send_flash_log("before"));
  ASSERT_TRUE(server.wait_until([](const auto& records) { return event_lines(records).size() == 1; }));
  server.stop();

  ::testing::internal::CaptureStdout();
  // Until the client has read the end of the connection a send still goes to the socket.
  bool failed = false;
  for (const auto deadline = Clock::now() + 5s; !failed && Clock::now() < deadline;) {
    failed = !handler.send_flash_log("after");
    if (!failed) std::this_thread::sleep_for(20ms);
  }
  const bool later_failed = !handler.send_progress(50);
  const auto printed = lines_of(::testing::internal::GetCapturedStdout());
  ASSERT_TRUE(failed);
  EXPECT_TRUE(later_failed);
  ASSERT_EQ(printed.size(), 2u);
  const std::string log_prefix = "cannot emit \"feedback_log\": connection lost: ";
  ASSERT_EQ(printed[0].substr(0, log_prefix.size()), log_prefix);
  const std::string reason = printed[0].substr(log_prefix.size());
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(printed[1], "cannot emit \"feedback_progress\": connection lost: " + reason);

  const auto start = Clock::now();
  handler.close();
  EXPECT_LT(Clock::now() - start, 1s);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(handler.send_flash_log("after close"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// A server that stops reading must not hold the job: close gives up after its time limit.
TEST(TcpHandler, CloseIsBoundedWhenTheServerHangs) {
  FeedbackServer server;
  TcpHandler handler(job_options(server.address()));
  handler.retry_connect();
  server.pause();
  EXPECT_TRUE(handler.send_flash_log("into the void"));
  const auto start = Clock::now();
  handler.close();
  EXPECT_LT(Clock::now() - start, 5s);
  server.resume();
}

}  // namespace
}  // namespace orvek::driver
