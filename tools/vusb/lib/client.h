// The objects behind libusb's opaque handles, each speaking to the bus daemon over a
// socket of its own.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vusb::client {

// What the Open request asks for: 0, or wire::kOpenAsWindows in the Windows build.
extern const uint32_t kOpenMode;

// One connection to the daemon. Calls are serialised; a dead daemon gives `ok() == false`.
class Channel {
 public:
  Channel();
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Sends one request with `out` as payload and reads the answer into `in` (resized).
  // Returns the answer's status, or LIBUSB_ERROR_NO_DEVICE when the daemon is gone.
  // `moved` receives the answer's length field (BulkOut: bytes taken).
  int Call(uint32_t op, uint32_t device, uint32_t arg0, uint32_t arg1, const void* out, uint64_t out_size,
           std::string* in, uint64_t* moved = nullptr, uint64_t length = 0);
  // As Call, but the answer's payload goes straight into `into` (at most `capacity` bytes).
  // Shares `size` bytes of memory with the daemon for bulk OUT data; false when refused.
  bool ShareMemory(size_t size);
  // One bulk OUT transfer, through the shared memory when the data fits in it.
  int BulkOut(uint32_t device, uint32_t endpoint, uint32_t timeout, const unsigned char* data, uint64_t size,
              uint64_t* moved);
  int CallInto(uint32_t op, uint32_t device, uint32_t arg0, uint32_t arg1, uint64_t length, unsigned char* into,
               uint64_t capacity, uint64_t* got);

 private:
  int Finish(std::string* in, unsigned char* into, uint64_t capacity, uint64_t* moved);
  std::mutex mu_;
  int fd_ = -1;
  unsigned char* shm_ = nullptr;
  size_t shm_size_ = 0;
};

struct Endpoint {
  uint8_t address;
  uint16_t max_packet;
};
struct AltSetting {
  uint8_t number, clazz, subclass, protocol;
  std::vector<Endpoint> endpoints;
};

}  // namespace vusb::client

struct libusb_context {
  vusb::client::Channel channel;
  int users = 1;  // the default context is shared by every libusb_init(NULL)
};

struct libusb_device {
  libusb_context* context;
  std::atomic<int> refs{1};
  uint32_t instance;
  uint8_t bus, address;
  std::vector<uint8_t> ports;
  int speed;
  libusb_device_descriptor descriptor;
  std::vector<vusb::client::AltSetting> settings;  // interface 0, each alternate setting
};

struct libusb_device_handle {
  libusb_device* device;
  vusb::client::Channel channel;
};
