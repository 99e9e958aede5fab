/*
 * Accepts loopback connections on a detached thread and runs each one on its own thread, which
 * exchanges greetings and then feeds length-prefixed messages to the device. The device pulls each
 * body through a PayloadSource and answers through a callback that frames its packets. A failed
 * read, a failed send or a false result from the device ends the connection.
 */
#include "daemon/tcpfastboot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/wire.h"
#include "daemon/device.h"

namespace vusb {
namespace {

constexpr char kGreeting[] = "FB01";
// Leaves out the terminating zero that the array above also holds.
constexpr size_t kGreetingSize = 4;
constexpr size_t kResponseLimit = 256;

bool SendMessage(int fd, const std::string& body) {
  uint8_t head[8];
  // A longer body is cut, and the header carries the cut size so that the framing still holds. A
  // size of 256 is sent as six zero bytes, then 1, then 0.
  uint64_t size = std::min(body.size(), kResponseLimit);
  for (int i = 0; i < 8; ++i) head[i] = static_cast<uint8_t>(size >> (56 - 8 * i));
  return wire::SendPair(fd, head, sizeof head, body.data(), size);
}

void Serve(Device& device, int fd) {
  char greeting[kGreetingSize];
  if (!wire::RecvAll(fd, greeting, kGreetingSize) || std::memcmp(greeting, kGreeting, kGreetingSize) != 0 ||
      !wire::SendAll(fd, kGreeting, kGreetingSize)) {
    close(fd);
    return;
  }
  device.TcpConnected();
  bool open = true;
  // After one failed send, later packets are dropped and the loop ends.
  auto out = [&](std::string packet) { open = open && SendMessage(fd, packet); };
  PayloadSource payload{[fd](void* into, size_t size) { return wire::RecvAll(fd, into, size); },
                        [fd](uint64_t size) { return wire::DiscardBytes(fd, size); }};
  while (open) {
    uint8_t head[8];
    if (!wire::RecvAll(fd, head, sizeof head)) break;
    uint64_t size = 0;
    for (uint8_t byte : head) size = (size << 8) | byte;
    // The body is still in the socket here; what the device leaves unread would be parsed as the
    // next length.
    if (!device.TcpMessage(payload, size, out)) break;
  }
  close(fd);
}

}  // namespace

int StartTcpFastboot(Device& device, int port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 8) != 0) {
    close(listener);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  // With port 0 the system picks the port, so it is read back for the return value.
  socklen_t length = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  std::thread([&device, listener] {
    for (;;) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Keeps a lasting failure, such as running out of descriptors, from spinning. The loop has
        // no exit, so the device must live as long as the process.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      int nodelay = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
      std::thread(Serve, std::ref(device), fd).detach();
    }
  }).detach();
  return ntohs(addr.sin_port);
}

}  // namespace vusb
