/*
 * Sends requests to the bus daemon over one Unix socket and waits for each answer before
 * returning. There is no lock, so a channel serves one thread at a time.
 */
#include "bridge/vusbchannel.h"

#include <unistd.h>

namespace klab {

constexpr int kNoDevice = -4;
// 64 MiB; a larger announced length drops the connection before any memory is reserved for it.
constexpr uint64_t kLargestAnswer = 64 << 20;

VusbChannel::VusbChannel(const std::string& socket_path) : fd_(vusb::wire::ConnectUnix(socket_path)) {
  if (fd_ >= 0) vusb::wire::TuneBuffers(fd_);
}

VusbChannel::~VusbChannel() {
  if (fd_ >= 0) close(fd_);
}

// After a partial send or receive the message boundary is unknown, so the socket is closed and
// each later Call returns kNoDevice at once.
int VusbChannel::Lost() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  return kNoDevice;
}

int VusbChannel::Call(vusb::wire::Op op, uint32_t device, uint32_t arg0, uint32_t arg1, const void* out,
                      uint64_t out_size, std::string* in, uint64_t* length, uint64_t request_length) {
  if (fd_ < 0) return kNoDevice;
  // A bulk IN sends no payload, so request_length carries the size wanted instead.
  vusb::wire::Request request{static_cast<uint32_t>(op), device, arg0, arg1,
                              request_length ? request_length : out_size};
  if (!vusb::wire::SendPair(fd_, &request, sizeof request, out, out_size)) return Lost();
  vusb::wire::Response response{};
  if (!vusb::wire::RecvAll(fd_, &response, sizeof response)) return Lost();
  if (length) *length = response.length;
  // A bulk OUT answer's length counts the bytes taken; no payload follows it.
  bool has_payload = op != vusb::wire::Op::BulkOut;
  if (has_payload && response.length > 0) {
    if (response.length > kLargestAnswer) return Lost();
    std::string body(response.length, '\0');
    if (!vusb::wire::RecvAll(fd_, body.data(), body.size())) return Lost();
    if (in) *in = std::move(body);
  } else if (in) {
    in->clear();
  }
  return response.status;
}

}  // namespace klab
