// One emulated device carried over one usbredir connection to the guest's virtual USB
// port: this end plays the host that owns the device (it announces the device, answers
// the standard control requests and carries the bulk transfers to the lab's bus daemon),
// the virtual machine plays the guest that uses it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/descriptors.h"
#include "bridge/vusbchannel.h"

struct usbredirparser;
struct usb_redir_control_packet_header;
struct usb_redir_bulk_packet_header;

namespace klab {

class RedirSession {
 public:
  // Opens and claims the device on the bus daemon at `vusb_socket` and connects to the
  // guest port listening at `port_socket`. Throws std::runtime_error when either fails
  // (the device left meanwhile, or the port is not there).
  RedirSession(DeviceInfo device, const std::string& vusb_socket, const std::string& port_socket, bool verbose);
  // Disconnects: the guest sees the device leave.
  ~RedirSession();
  RedirSession(const RedirSession&) = delete;
  RedirSession& operator=(const RedirSession&) = delete;

  const DeviceInfo& device() const { return device_; }
  // True once the device left the bus daemon or the guest side closed the connection.
  bool finished() const { return finished_; }

  // --- Called by the usbredir parser (public for its C callbacks only).
  void OnHello();
  void OnSetConfiguration(uint64_t id, uint8_t configuration);
  void OnGetConfiguration(uint64_t id);
  void OnSetAltSetting(uint64_t id, uint8_t interface, uint8_t alt);
  void OnGetAltSetting(uint64_t id, uint8_t interface);
  void OnCancel(uint64_t id);
  void OnReset();
  void OnControl(uint64_t id, const usb_redir_control_packet_header& header, uint8_t* data, int size);
  void OnBulk(uint64_t id, const usb_redir_bulk_packet_header& header, uint8_t* data, int size);
  void Log(int level, const char* message);
  int ReadSocket(uint8_t* data, int count);
  int WriteSocket(uint8_t* data, int count);

 private:
  struct Job {
    uint64_t id;
    bool control;
    uint8_t endpoint;
    uint32_t length;             // bulk: bytes asked for (IN) or carried (OUT)
    std::vector<uint8_t> setup;  // control: the 8-byte header fields as received
    std::vector<uint8_t> data;
    bool reset = false;  // the guest reset the device's port
  };

  [[noreturn]] void Fail(const std::string& why);  // closes the port connection, throws
  void SetUpParser();
  void AnnounceDevice();
  void IoLoop();
  void WorkLoop();
  bool NextJob(Job& job, bool& is_in);
  void RunControl(const Job& job);
  void RunBulkOut(const Job& job);
  void RunBulkIn(const Job& job);
  std::vector<uint8_t> StandardRequest(uint8_t request, uint8_t type, uint16_t value, uint16_t index, bool& stall);
  void ReplyBulk(const Job& job, uint8_t status, const uint8_t* data, uint32_t size);
  void Wake();
  void Finish();

  DeviceInfo device_;
  bool verbose_;
  VusbChannel vusb_;
  int socket_ = -1;
  int wake_ = -1;
  usbredirparser* parser_ = nullptr;
  std::atomic<bool> finished_{false};
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<Job> jobs_;        // control and bulk OUT, in arrival order
  std::deque<Job> pending_in_;  // bulk IN transfers waiting for the device
  std::set<uint64_t> cancelled_;

  std::thread io_;
  std::thread worker_;
};

}  // namespace klab
