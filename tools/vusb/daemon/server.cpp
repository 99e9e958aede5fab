/*
 * Accepts clients on a Unix socket, and optionally on loopback TCP, and turns their binary
 * requests into calls on the Bus and its Devices. ServeBus accepts connections and gives each one
 * a detached thread running a ClientSession, which reads one request, answers it and only then
 * reads the next. The handlers return false to end the connection and true to go on, even when the
 * answer itself is an error. Sessions share the Bus and the table of open connections, which lets
 * one session ask whether another's client is still there.
 */
#include "daemon/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/wire.h"
#include "daemon/bus.h"

namespace vusb {
namespace {

using wire::Op;

// 1 MiB, tested before the buffer for the text is allocated.
constexpr uint64_t kMaxControlRequest = 1 << 20;
constexpr uint64_t kMaxShm = 64 << 20;
std::atomic<uint64_t> g_last_connection{0};

// Sends a header with the length of the body, then the body. The result says whether sending
// worked, not whether the request did, so handlers can return it directly.
bool Reply(int fd, int status, const std::string& body = {}) {
  wire::Response response{status, 0, body.size()};
  return wire::SendPair(fd, &response, sizeof response, body.data(), body.size());
}

// Polls without waiting. A result of 0 means nothing has happened on the socket, so the peer is
// there; otherwise only hang-up and error bits count against it. If poll itself fails, revents
// stays 0 and the peer counts as alive.
bool PeerAlive(int fd) {
  pollfd probe{fd, POLLRDHUP, 0};
  return poll(&probe, 1, 0) == 0 || (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

// The open client connections by id, so that a claim can tell whether the client holding an
// interface has gone (its socket hung up) before its own thread has noticed.
class Connections {
 public:
  void Add(uint64_t id, int fd) {
    std::lock_guard lock(mu_);
    fds_[id] = fd;
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    fds_.erase(id);
  }
  // An id that is not in the table counts as gone. The probe runs under the lock, so the session
  // cannot remove and close the descriptor in the middle of it.
  bool Alive(uint64_t id) {
    std::lock_guard lock(mu_);
    auto found = fds_.find(id);
    return found != fds_.end() && PeerAlive(found->second);
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, int> fds_;
};
Connections g_connections;

// One client's connection, used by a single thread. It owns the socket, the mapping and a
// descriptor not yet mapped, and gives up all of them, together with its claims, when it ends.
class ClientSession {
 public:
  ClientSession(Bus& bus, int fd) : bus_(bus), fd_(fd), id_(++g_last_connection) { g_connections.Add(id_, fd_); }
  ~ClientSession() {
    // Must come before close(fd_): the system may reuse the number at once, and Alive would then
    // probe a stranger's socket.
    g_connections.Remove(id_);
    for (Device* device : touched_) device->ReleaseAll(id_);
    if (shm_) munmap(shm_, shm_size_);
    if (passed_fd_ >= 0) close(passed_fd_);
    close(fd_);
  }

  // Serves requests one after another until the client hangs up or Handle returns false.
  void Run() {
    wire::Request request;
    int passed = -1;
    while (wire::RecvWithFd(fd_, &request, sizeof request, &passed)) {
      if (passed >= 0) {
        if (passed_fd_ >= 0) close(passed_fd_);
        passed_fd_ = passed;
      }
      if (!Handle(request)) break;
    }
  }

 private:
  bool Handle(const wire::Request& request);
  bool HandleControl(uint64_t length);
  bool HandleBulkOut(Device* device, const wire::Request& request, bool shared);
  bool AttachShm(uint64_t size);
  bool HandleBulkIn(Device* device, const wire::Request& request);

  Bus& bus_;
  int fd_;
  uint64_t id_;
  // Devices this client has named in a request; the destructor releases whatever the connection
  // still holds on them.
  std::set<Device*> touched_;
  int passed_fd_ = -1;
  uint8_t* shm_ = nullptr;
  size_t shm_size_ = 0;
};

// Maps the memory whose descriptor came with the request, once per connection and for reading
// only, as the client is the one that writes. A refusal is sent as an answer, and the client can
// go on over the socket.
bool ClientSession::AttachShm(uint64_t size) {
  if (passed_fd_ < 0 || shm_ || size == 0 || size > kMaxShm) return Reply(fd_, kErrorIo);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, passed_fd_, 0);
  // The mapping stays valid after its descriptor is closed.
  close(passed_fd_);
  passed_fd_ = -1;
  if (mapped == MAP_FAILED) return Reply(fd_, kErrorIo);
  shm_ = static_cast<uint8_t*>(mapped);
  shm_size_ = size;
  return Reply(fd_, 0);
}

bool ClientSession::HandleControl(uint64_t length) {
  // Ends the connection, because the body left unread would be taken for the next request.
  if (length > kMaxControlRequest) return false;
  std::string text(length, '\0');
  if (!wire::RecvAll(fd_, text.data(), length)) return false;
  try {
    return Reply(fd_, 0, bus_.Control(nlohmann::json::parse(text)).dump());
  } catch (const std::exception& error) {
    // Bad JSON and failures inside the bus reach the client as status -1 with the reason; the
    // connection stays open.
    return Reply(fd_, -1, nlohmann::json{{"error", error.what()}}.dump());
  }
}

// Hands the device two callbacks in place of a buffer, so data is fetched as the device asks for
// it. Over the socket each payload byte has to be read or discarded before the next request can be
// understood.
bool ClientSession::HandleBulkOut(Device* device, const wire::Request& request, bool shared) {
  PayloadSource payload{[this](void* into, size_t size) { return wire::RecvAll(fd_, into, size); },
                        [this](uint64_t size) { return wire::DiscardBytes(fd_, size); }};
  size_t cursor = 0;
  if (shared) {
    // No payload follows a shared request on the socket, so nothing needs discarding here. The
    // length test keeps reads inside the mapping as long as no more than request.length is taken.
    if (!shm_ || request.length > shm_size_) return Reply(fd_, kErrorIo);
    // The data already sits in memory both sides map: one copy instead of a socket's two.
    payload.read = [this, &cursor](void* into, size_t size) {
      std::memcpy(into, shm_ + cursor, size);
      cursor += size;
      return true;
    };
    // Skipping only moves the cursor: after discarding 16 bytes, a read of 8 copies bytes 16 to
    // 23.
    payload.discard = [&cursor](uint64_t size) {
      cursor += size;
      return true;
    };
  }
  if (!device) {
    // The payload is consumed even without a device, to keep the stream in step.
    if (!payload.discard(request.length)) return false;
    return Reply(fd_, kErrorNoDevice);
  }
  TransferResult result =
      device->BulkOut(request.device, id_, static_cast<int>(request.arg0), request.length, request.arg1, payload);
  // Here the length field is the count of bytes taken, and no body follows it.
  wire::Response response{result.status, 0, result.transferred};
  return wire::SendAll(fd_, &response, sizeof response);
}

// request.length is the size wanted, not a payload. The callback lets the device find out during
// the call whether the client has hung up.
bool ClientSession::HandleBulkIn(Device* device, const wire::Request& request) {
  if (!device) return Reply(fd_, kErrorNoDevice);
  std::string data;
  int status = device->BulkIn(request.device, id_, static_cast<int>(request.arg0), request.length, request.arg1, data,
                              [this] { return PeerAlive(fd_); });
  return Reply(fd_, status, data);
}

// Control and List name no device and are dealt with first. The order of the tests below matters,
// since length means something different for several operations.
bool ClientSession::Handle(const wire::Request& request) {
  Op op = static_cast<Op>(request.op);
  if (op == Op::Control) return HandleControl(request.length);
  if (op == Op::List) {
    if (request.length != 0) return false;
    return Reply(fd_, 0, bus_.List().dump());
  }
  Device* device = bus_.FindInstance(request.device);
  if (device) touched_.insert(device);
  if (op == Op::AttachShm) return AttachShm(request.length);
  if (op == Op::BulkOut || op == Op::BulkOutShm) return HandleBulkOut(device, request, op == Op::BulkOutShm);
  // The remaining operations carry no payload; a length here would leave stray bytes in the
  // stream.
  if (request.length != 0 && op != Op::BulkIn) return false;
  if (op == Op::BulkIn) return HandleBulkIn(device, request);
  if (!device) return Reply(fd_, kErrorNoDevice);
  // arg0 is an interface number only for some operations: Open reads it as its mode, and ClearHalt
  // and String pass it on as their own argument.
  int interface = static_cast<int>(request.arg0);
  switch (op) {
    case Op::Open: return Reply(fd_, device->Open(request.device, request.arg0 == wire::kOpenAsWindows));
    case Op::Claim:
      return Reply(fd_, device->Claim(request.device, id_, interface,
                                      [](uint64_t holder) { return g_connections.Alive(holder); }));
    case Op::Release: return Reply(fd_, device->Release(request.device, id_, interface));
    case Op::KernelActive: return Reply(fd_, device->KernelDriver(request.device, interface, 0));
    case Op::Detach: return Reply(fd_, device->KernelDriver(request.device, interface, 1));
    case Op::Attach: return Reply(fd_, device->KernelDriver(request.device, interface, 2));
    case Op::ClearHalt: return Reply(fd_, device->ClearHalt(request.device, interface));
    case Op::Reset: return Reply(fd_, device->Reset(request.device));
    case Op::String: {
      std::string text;
      int status = device->ReadString(request.device, interface, text);
      return Reply(fd_, status, text);
    }
    default: return false;
  }
}

int Listen(const std::string& path) {
  sockaddr_un addr{};
  // Leaves room for the terminating zero that addr{} provides: with the 108 bytes Linux has here,
  // the longest path is 107.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // A socket file left by an earlier run would make bind fail.
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
  }
  return fd;
}

// A loopback TCP listener on a port of the system's choice, written to `port_file` once
// it listens (written whole under another name first, so a reader never sees half of it).
int ListenTcp(const std::string& port_file) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, which makes the system pick a free port; getsockname then reads back
  // which one.
  socklen_t length = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    throw std::runtime_error(std::string("cannot listen on loopback TCP: ") + std::strerror(errno));
  }
  const std::string partial = port_file + ".partial";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is renamed.
  std::ofstream(partial) << ntohs(addr.sin_port) << "\n";
  if (std::rename(partial.c_str(), port_file.c_str()) != 0) throw std::runtime_error("cannot write " + port_file);
  return fd;
}

}  // namespace

void ServeBus(Bus& bus, const std::string& socket_path, const volatile bool& stop_flag,
              const std::string& tcp_port_file) {
  // poll skips an entry with a negative descriptor, so the second slot is harmless without TCP.
  pollfd listeners[2] = {{Listen(socket_path), POLLIN, 0}, {-1, POLLIN, 0}};
  if (!tcp_port_file.empty()) listeners[1].fd = ListenTcp(tcp_port_file);
  while (!stop_flag && !bus.StopRequested()) {
    // The 100 ms limit bounds how long a stop request waits. A timeout and an interrupting signal
    // both lead back to the loop condition.
    if (poll(listeners, 2, 100) <= 0) continue;
    for (pollfd& listener : listeners) {
      if (listener.fd < 0 || (listener.revents & POLLIN) == 0) continue;
      int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (&listener == &listeners[1]) {
        int on = 1;  // requests and answers are small and alternate: no Nagle delays
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      }
      wire::TuneBuffers(fd);
      // fd is copied because the loop variable goes away; bus is a reference and has to outlive
      // these detached threads.
      std::thread([&bus, fd] { ClientSession(bus, fd).Run(); }).detach();
    }
  }
  for (const pollfd& listener : listeners) {
    if (listener.fd >= 0) close(listener.fd);
  }
  unlink(socket_path.c_str());
  if (!tcp_port_file.empty()) unlink(tcp_port_file.c_str());
}

}  // namespace vusb
