// The framing spoken between the lab's libusb replacement, vusbctl and vusbd over
// the bus socket (Unix, or loopback TCP for Windows programs under wine). wire-posix.cpp and
// wire-win32.cpp (the Windows build of the libusb replacement) implement it. Both ends are lab code; the product never
// sees this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vusb::wire {

enum class Op : uint32_t {
  List = 1,          // -> JSON array of plugged devices
  Open = 2,          // binds this connection to a device instance; arg0 kOpenAsWindows from Windows
  Claim = 3,         // arg0 = interface
  Release = 4,       // arg0 = interface
  KernelActive = 5,  // arg0 = interface; status 0 or 1
  Detach = 6,
  Attach = 7,
  String = 8,       // arg0 = descriptor index -> text
  BulkOut = 9,      // arg0 = endpoint, arg1 = timeout ms, payload = data
  BulkIn = 10,      // arg0 = endpoint, arg1 = timeout ms, length = most bytes to take
  ClearHalt = 11,   // arg0 = endpoint
  AttachShm = 12,   // carries a memfd (SCM_RIGHTS) of `length` bytes for BulkOutShm
  BulkOutShm = 13,  // as BulkOut, but the data waits at the start of the shared memory
  Reset = 14,       // a USB port reset of the device (libusb_reset_device)
  Control = 100,    // payload = JSON request of vusbctl -> JSON answer
};

// Open's arg0 from the Windows build of the libusb replacement: the device's Windows driver
// model applies.
inline constexpr uint32_t kOpenAsWindows = 1;

struct Request {
  uint32_t op;
  uint32_t device;  // instance id of the plugged device
  uint32_t arg0;
  uint32_t arg1;
  uint64_t length;  // payload bytes that follow (BulkIn: most bytes wanted)
};

struct Response {
  int32_t status;  // 0 or above: success (KernelActive: 0/1); below 0: a libusb error code
  uint32_t reserved;
  uint64_t length;  // payload bytes that follow; BulkOut: bytes the device took (no payload)
};

static_assert(sizeof(Request) == 24);
static_assert(sizeof(Response) == 16);

// Blocking helpers over a stream socket. They return false when the peer went away.
bool SendAll(int fd, const void* data, size_t size);
bool SendPair(int fd, const void* head, size_t head_size, const void* body, size_t body_size);
bool RecvAll(int fd, void* data, size_t size);
bool DiscardBytes(int fd, uint64_t size);

// As SendAll, with `fd` passed along as ancillary data.
bool SendWithFd(int fd, const void* data, size_t size, int passed_fd);
// Receives exactly `size` bytes; a descriptor passed along goes to `*passed_fd` (else -1).
bool RecvWithFd(int fd, void* data, size_t size, int* passed_fd);

// Connects to a Unix socket; returns the descriptor or -1 (always -1 on Windows).
int ConnectUnix(const std::string& path);
// Connects to "HOST:PORT" over TCP (the lab's loopback listener, for programs built for
// Windows that run under wine); returns the descriptor or -1.
int ConnectTcp(const std::string& host_port);
// Closes a descriptor made by ConnectUnix or ConnectTcp.
void CloseSocket(int fd);
// Large kernel buffers so that a 1 MiB transfer moves in few system calls.
void TuneBuffers(int fd);

}  // namespace vusb::wire
