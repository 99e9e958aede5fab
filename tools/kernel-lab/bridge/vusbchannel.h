// One connection to the lab's bus daemon, used the way its libusb replacement uses it:
// one request at a time, each answered before the next.
#pragma once

#include <cstdint>
#include <string>

#include "common/wire.h"

namespace klab {

class VusbChannel {
 public:
  // Connects to the daemon's socket; ok() says whether it worked.
  explicit VusbChannel(const std::string& socket_path);
  ~VusbChannel();
  VusbChannel(const VusbChannel&) = delete;
  VusbChannel& operator=(const VusbChannel&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Sends a request with `out` as payload. Returns the answer's status (a libusb error
  // code below 0); `in` gets the answer's payload, `length` its length field. A lost
  // daemon gives LIBUSB_ERROR_NO_DEVICE (-4) and closes the channel.
  int Call(vusb::wire::Op op, uint32_t device, uint32_t arg0, uint32_t arg1, const void* out, uint64_t out_size,
           std::string* in = nullptr, uint64_t* length = nullptr, uint64_t request_length = 0);

 private:
  int Lost();
  int fd_ = -1;
};

}  // namespace klab
