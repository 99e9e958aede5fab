// The client side of the wire for the Windows build of the libusb replacement: Winsock over
// loopback TCP. A SOCKET is kept in an int (Windows' socket handles fit in 32 bits).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

#include "common/wire.h"

namespace vusb::wire {

namespace {

SOCKET socket_of(int fd) { return static_cast<SOCKET>(fd); }

// Winsock must be started before its other calls. ConnectTcp does so first, and call_once keeps
// that to one start when several threads connect together.
void start_winsock() {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace

bool SendAll(int fd, const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    // Winsock takes the length as an int, so a larger size_t has to be split. At 1 GiB a piece,
    // 2.5 GiB goes out as two full chunks and a half one, or more if send accepts less.
    const int chunk = size > (1U << 30) ? (1 << 30) : static_cast<int>(size);
    const int sent = send(socket_of(fd), next, chunk, 0);
    if (sent <= 0) return false;
    next += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// Two sends in order rather than one gathered call; an empty body is skipped, so its pointer may
// be null.
bool SendPair(int fd, const void* head, size_t head_size, const void* body, size_t body_size) {
  return SendAll(fd, head, head_size) && (body_size == 0 || SendAll(fd, body, body_size));
}

bool RecvAll(int fd, void* data, size_t size) {
  char* out = static_cast<char*>(data);
  while (size > 0) {
    const int chunk = size > (1U << 30) ? (1 << 30) : static_cast<int>(size);
    const int got = recv(socket_of(fd), out, chunk, MSG_WAITALL);
    // Covers both a closed connection (0) and an error (negative); bytes already stored in `data`
    // are then an incomplete message.
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool DiscardBytes(int fd, uint64_t size) {
  char sink[65536];
  while (size > 0) {
    size_t step = size < sizeof sink ? static_cast<size_t>(size) : sizeof sink;
    if (!RecvAll(fd, sink, step)) return false;
    size -= step;
  }
  return true;
}

// Descriptor passing and Unix sockets have no counterpart in this build: these calls fail at once,
// and ConnectTcp is the way to get a connection.
bool SendWithFd(int, const void*, size_t, int) { return false; }

bool RecvWithFd(int, void*, size_t, int*) { return false; }

int ConnectUnix(const std::string&) { return -1; }

int ConnectTcp(const std::string& host_port) {
  start_winsock();
  const auto colon = host_port.rfind(':');
  if (colon == std::string::npos) return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host_port.substr(0, colon).c_str(), host_port.substr(colon + 1).c_str(), &hints, &found) != 0) {
    return -1;
  }
  SOCKET s = socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
  // SOCKET is unsigned, so failure is tested against INVALID_SOCKET and not as a negative number.
  if (s != INVALID_SOCKET && connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
    closesocket(s);
    s = INVALID_SOCKET;
  }
  // Freed only now, because connect reads the address out of this list.
  freeaddrinfo(found);
  if (s == INVALID_SOCKET) return -1;
  // Turns off Nagle's algorithm, so a small request is not held back while earlier data awaits its
  // acknowledgement.
  BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  const int fd = static_cast<int>(s);
  TuneBuffers(fd);
  return fd;
}

void CloseSocket(int fd) { closesocket(socket_of(fd)); }

void TuneBuffers(int fd) {
  int size = 4 << 20;
  setsockopt(socket_of(fd), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  setsockopt(socket_of(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
}

}  // namespace vusb::wire
