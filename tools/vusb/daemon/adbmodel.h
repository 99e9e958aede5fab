// The device side of ADB, as far as the forced switch into the bootloader needs it: the
// CNXN handshake (or an AUTH demand no keyless host can meet) and the services that
// restart the device into its bootloader.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vusb {

class AdbModel {
 public:
  using Sink = std::function<void(std::string packet)>;
  enum class Event { None, RebootBootloader };
  struct Message {
    uint32_t command, arg0, arg1;
    std::string payload;
  };

  explicit AdbModel(bool demand_auth) : demand_auth_(demand_auth) {}

  // Takes the bytes of one bulk OUT transfer. Headers and payloads may arrive in one
  // transfer or in several. Each complete host message is answered through `out` (header
  // and payload as separate packets) and described in `log`.
  Event Receive(const uint8_t* data, size_t size, const Sink& out, std::vector<std::string>& log);
  void NewConnection();

  static std::string Encode(uint32_t command, uint32_t arg0, uint32_t arg1, const std::string& payload);
  static constexpr size_t kHeaderSize = 24;
  static constexpr uint32_t kCnxn = 0x4e584e43, kAuth = 0x48545541, kOpen = 0x4e45504f, kOkay = 0x59414b4f,
                            kClse = 0x45534c43, kWrte = 0x45545257;

 private:
  Event Handle(const Message& message, const Sink& out, std::vector<std::string>& log);
  static void Send(const Sink& out, uint32_t command, uint32_t arg0, uint32_t arg1, const std::string& payload);

  bool demand_auth_;
  bool connected_ = false;
  std::string pending_;
  uint32_t next_local_id_ = 1;
};

}  // namespace vusb
