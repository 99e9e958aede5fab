// Runs a recording Socket.IO server of tests/feedback-server on a loopback port for one test,
// and reads back what it recorded: server.js (Node.js, the npm package socket.io) or
// server.py (Debian's python3-socketio in its threading mode, long-polling only).
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace orvek::testing {

enum class ServerKind { node, python };

struct FeedbackServerOptions {
  ServerKind kind = ServerKind::node;
  int ping_interval_ms = 25000;  // the Python server takes whole seconds
  int ping_timeout_ms = 20000;
  int port = 0;            // 0: any free port
  std::string transports;  // Node: "polling", "websocket" or both (empty: the default, both)
  int kill_after = 0;      // when set, the server kills itself after recording that many events
  bool raw_tcp = false;    // a bare TCP listener that records and drops every connection
  std::string refuse;      // when set, the namespace refuses every client with this reason
};

class FeedbackServer {
 public:
  using Records = std::vector<nlohmann::ordered_json>;

  FeedbackServer() : FeedbackServer(FeedbackServerOptions()) {}

  explicit FeedbackServer(const FeedbackServerOptions& options) {
    const char* source_dir = std::getenv("ORVEK_SOURCE_DIR");
    if (source_dir == nullptr) throw std::runtime_error("ORVEK_SOURCE_DIR is not set");
    const std::filesystem::path server_dir = std::filesystem::path(source_dir) / "tests/feedback-server";
    char record_template[] = "/tmp/orvek-feedback-XXXXXX";
    const int record_fd = mkstemp(record_template);
    if (record_fd < 0) throw std::runtime_error("cannot create the record file");
    ::close(record_fd);
    record_path_ = record_template;
    std::vector<std::string> args;
    if (options.kind == ServerKind::python) {
      // Debian's interpreter, which sees Debian's python3-socketio whatever python3 is first on PATH.
      args = {"/usr/bin/python3", (server_dir / "server.py").string(),
              "--record",         record_path_,
              "--ping-interval",  std::to_string(options.ping_interval_ms / 1000),
              "--ping-timeout",   std::to_string(options.ping_timeout_ms / 1000)};
    } else {
      if (!std::filesystem::exists(server_dir / "node_modules/socket.io")) {
        throw std::runtime_error("socket.io is not installed: run scripts/feedback-server-deps.sh");
      }
      args = {"node",
              (server_dir / "server.js").string(),
              "--record",
              record_path_,
              "--ping-interval",
              std::to_string(options.ping_interval_ms),
              "--ping-timeout",
              std::to_string(options.ping_timeout_ms)};
      if (options.raw_tcp) args.emplace_back("--raw-tcp");
      if (!options.refuse.empty()) {
        args.emplace_back("--refuse");
        args.push_back(options.refuse);
      }
      if (!options.transports.empty()) {
        args.emplace_back("--transports");
        args.push_back(options.transports);
      }
    }
    args.emplace_back("--port");
    args.push_back(std::to_string(options.port));
    if (options.kill_after > 0) {
      args.emplace_back("--kill-after");
      args.push_back(std::to_string(options.kill_after));
    }
    spawn(args);
    port_ = read_port();
  }

  ~FeedbackServer() {
    stop();
    std::filesystem::remove(record_path_);
  }

  FeedbackServer(const FeedbackServer&) = delete;
  FeedbackServer& operator=(const FeedbackServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Ends the server as an operator would (SIGTERM); every connection drops at once.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    stdout_fd_ = -1;
  }

  // Everything recorded so far, in the order the server saw it.
  Records records() const {
    Records result;
    std::ifstream in(record_path_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) result.push_back(nlohmann::ordered_json::parse(line));
    }
    return result;
  }

  // Waits until the server process has ended by itself (--kill-after); false when it still
  // runs after `limit`.
  bool wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Kills the server as a crash would (SIGKILL): no orderly close of anything.
  void kill() {
    ::kill(pid_, SIGKILL);
    wait_for_exit();
  }

  // Freezes the server (SIGSTOP): connections stay open but nothing is read or answered.
  void pause() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }

  // Records of one "type" ("connect", "event", "pong", "disconnect", "tcp-connection").
  Records records_of(const std::string& type) const {
    Records result;
    for (auto& record : records()) {
      if (record["type"] == type) result.push_back(std::move(record));
    }
    return result;
  }

  // Polls the records until `done` holds them; false when `limit` passed first.
  bool wait_until(const std::function<bool(const Records&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done(records())) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool wait_for_disconnects(std::size_t count) const {
    return wait_until([&](const Records& all) {
      std::size_t seen = 0;
      for (const auto& record : all) seen += record["type"] == "disconnect" ? 1 : 0;
      return seen >= count;
    });
  }

 private:
  void spawn(const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int failed = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    stdout_fd_ = pipe_fds[0];
    if (failed != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + args[0]);
    }
  }

  int read_port() {
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (output.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{stdout_fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[256];
      const auto got = ::read(stdout_fd_, chunk, sizeof chunk);
      if (got <= 0) break;
      output.append(chunk, static_cast<std::size_t>(got));
    }
    const std::string prefix = "listening ";
    if (output.rfind(prefix, 0) != 0) {
      stop();
      throw std::runtime_error("the feedback server did not start: \"" + output + "\"");
    }
    return std::stoi(output.substr(prefix.size()));
  }

  std::string record_path_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
};

}  // namespace orvek::testing
