/*
 * Carries libusb-style calls to the bus daemon as one request and one answer at a time. Call,
 * CallInto and BulkOut each take the lock, send a request and let Finish read the answer before
 * releasing it, so answers cannot be mixed up between threads. A failed send or receive closes the
 * socket for good, and later calls return LIBUSB_ERROR_NO_DEVICE.
 */
#include "lib/client.h"

#include <cstdlib>
#include <cstring>

#include "common/wire.h"

namespace vusb::client {

Channel::Channel() {
  // A program built for Windows (under wine) cannot reach the Unix socket: it takes the
  // daemon's loopback TCP listener.
  const char* path = std::getenv("VUSB_SOCKET");
  if (path && *path) fd_ = wire::ConnectUnix(path);
  const char* tcp = std::getenv("VUSB_TCP");
  // Tried only when the Unix socket gave no connection. If both fail, fd_ stays negative and ok()
  // is false.
  if (fd_ < 0 && tcp && *tcp) fd_ = wire::ConnectTcp(tcp);
}

int Channel::BulkOut(uint32_t device, uint32_t endpoint, uint32_t timeout, const unsigned char* data, uint64_t size,
                     uint64_t* moved) {
  {
    // Held only in this inner block: Call below locks the same mutex, which is not recursive.
    std::lock_guard lock(mu_);
    if (fd_ < 0) return LIBUSB_ERROR_NO_DEVICE;
    if (shm_ && size <= shm_size_) {
      // The buffer can be overwritten because the previous transfer was answered before the lock
      // was released.
      if (size > 0) std::memcpy(shm_, data, size);
      wire::Request request{static_cast<uint32_t>(wire::Op::BulkOutShm), device, endpoint, timeout, size};
      if (!wire::SendAll(fd_, &request, sizeof request)) {
        wire::CloseSocket(fd_);
        fd_ = -1;
        return LIBUSB_ERROR_NO_DEVICE;
      }
      return Finish(nullptr, nullptr, 0, moved);
    }
  }
  return Call(static_cast<uint32_t>(wire::Op::BulkOut), device, endpoint, timeout, data, size, nullptr, moved, size);
}

// Reads one answer; the caller holds mu_ and has just sent a request. UINT64_MAX in body marks a
// payload that broke off, which closes the channel.
int Channel::Finish(std::string* in, unsigned char* into, uint64_t capacity, uint64_t* moved) {
  wire::Response response;
  if (!wire::RecvAll(fd_, &response, sizeof response)) {
    wire::CloseSocket(fd_);
    fd_ = -1;
    return LIBUSB_ERROR_NO_DEVICE;
  }
  if (moved) *moved = response.length;
  // Without a destination the length is a mere count, as for bulk OUT, and waiting for that many
  // bytes would hang.
  bool has_payload = in != nullptr || into != nullptr;
  uint64_t body = has_payload ? response.length : 0;
  if (in) {
    in->resize(body);
    if (body > 0 && !wire::RecvAll(fd_, in->data(), body)) body = UINT64_MAX;
  } else if (into) {
    // With a body of 100 and a capacity of 64, 64 bytes are kept and 36 discarded, while moved
    // still reports 100.
    uint64_t keep = std::min(body, capacity);
    if ((keep > 0 && !wire::RecvAll(fd_, into, keep)) || !wire::DiscardBytes(fd_, body - keep)) {
      body = UINT64_MAX;
    }
  }
  if (body == UINT64_MAX) {
    wire::CloseSocket(fd_);
    fd_ = -1;
    return LIBUSB_ERROR_NO_DEVICE;
  }
  return response.status;
}

int Channel::Call(uint32_t op, uint32_t device, uint32_t arg0, uint32_t arg1, const void* out, uint64_t out_size,
                  std::string* in, uint64_t* moved, uint64_t length) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return LIBUSB_ERROR_NO_DEVICE;
  // The payload size takes precedence; length serves requests that send no payload.
  wire::Request request{op, device, arg0, arg1, out_size ? out_size : length};
  if (!wire::SendPair(fd_, &request, sizeof request, out, out_size)) {
    wire::CloseSocket(fd_);
    fd_ = -1;
    return LIBUSB_ERROR_NO_DEVICE;
  }
  return Finish(in, nullptr, 0, moved);
}

int Channel::CallInto(uint32_t op, uint32_t device, uint32_t arg0, uint32_t arg1, uint64_t length, unsigned char* into,
                      uint64_t capacity, uint64_t* got) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return LIBUSB_ERROR_NO_DEVICE;
  wire::Request request{op, device, arg0, arg1, length};
  if (!wire::SendAll(fd_, &request, sizeof request)) {
    wire::CloseSocket(fd_);
    fd_ = -1;
    return LIBUSB_ERROR_NO_DEVICE;
  }
  return Finish(nullptr, into, capacity, got);
}

}  // namespace vusb::client
