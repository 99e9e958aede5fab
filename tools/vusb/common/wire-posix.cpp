/*
 * Moves bytes over stream sockets for the wire protocol on POSIX systems, and opens the client
 * connections that carry them. The send and receive helpers loop until the full size has passed,
 * so a caller sees either a complete transfer or false, never a partial count. After false the
 * stream may have stopped in the middle of a message. Connecting gives a descriptor the caller
 * owns, or -1.
 */
#include "common/wire.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace vusb::wire {

bool SendAll(int fd, const void* data, size_t size) { return SendPair(fd, data, size, nullptr, 0); }

// Head and body go out in one sendmsg where the kernel takes both, which spares a copy into a
// joint buffer.
bool SendPair(int fd, const void* head, size_t head_size, const void* body, size_t body_size) {
  iovec parts[2] = {{const_cast<void*>(head), head_size}, {const_cast<void*>(body), body_size}};
  int first = 0;
  while (first < 2) {
    msghdr msg{};
    msg.msg_iov = parts + first;
    msg.msg_iovlen = static_cast<size_t>(2 - first);
    ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<size_t>(sent);
    // Steps over the parts that went out whole, then trims the one cut short. With a head of 16
    // and a body of 100, a send of 50 leaves 34: the head is passed and the body resumes at offset
    // 34 with 66 to go. The >= also passes an empty part, so a null body of size 0 ends the loop.
    while (first < 2 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return true;
}

bool RecvAll(int fd, void* data, size_t size) {
  auto* out = static_cast<char*>(data);
  while (size > 0) {
    // Even with MSG_WAITALL a signal can cut the read short, hence the loop.
    ssize_t got = recv(fd, out, size, MSG_WAITALL);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the peer closed; with bytes still due, that is a failure.
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// Reads and drops a payload so that the next read starts at the following message. 150000 bytes
// take steps of 65536, 65536 and 18928.
bool DiscardBytes(int fd, uint64_t size) {
  char sink[65536];
  while (size > 0) {
    size_t step = size < sizeof sink ? static_cast<size_t>(size) : sizeof sink;
    if (!RecvAll(fd, sink, step)) return false;
    size -= step;
  }
  return true;
}

bool SendWithFd(int fd, const void* data, size_t size, int passed_fd) {
  iovec part{const_cast<void*>(data), size};
  // CMSG_FIRSTHDR yields a cmsghdr pointer into this buffer, so it needs that type's alignment.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&msg);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &passed_fd, sizeof(int));
  ssize_t sent;
  do {
    sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return false;
  auto done = static_cast<size_t>(sent);
  // The descriptor travelled with the first bytes; the remainder goes as plain data, so it is not
  // passed twice.
  return done == size || SendAll(fd, static_cast<const char*>(data) + done, size - done);
}

// `passed_fd` stays -1 when no descriptor came along. It is filled in before the rest of the data
// is read, so it can be set even when the result is false.
bool RecvWithFd(int fd, void* data, size_t size, int* passed_fd) {
  *passed_fd = -1;
  iovec part{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&msg); header; header = CMSG_NXTHDR(&msg, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      std::memcpy(passed_fd, CMSG_DATA(header), sizeof(int));
    }
  }
  auto done = static_cast<size_t>(got);
  return done == size || RecvAll(fd, static_cast<char*>(data) + done, size - done);
}

int ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  // An equal length is refused too, which keeps a terminating zero after the path.
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  TuneBuffers(fd);
  return fd;
}

int ConnectTcp(const std::string& host_port) {
  // Splits at the last colon: "localhost:80" gives host "localhost" and service "80".
  const auto colon = host_port.rfind(':');
  if (colon == std::string::npos) return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host_port.substr(0, colon).c_str(), host_port.substr(colon + 1).c_str(), &hints, &found) != 0) {
    return -1;
  }
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  TuneBuffers(fd);
  return fd;
}

void CloseSocket(int fd) { close(fd); }

void TuneBuffers(int fd) {
  // 4 << 20 is 4194304 bytes, 4 MiB each way. The results are ignored: a refused size leaves a
  // working socket.
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

}  // namespace vusb::wire
