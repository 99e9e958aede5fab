/*
 * Plays the device's end of an ADB connection. Receive collects transfer bytes in pending_, cuts
 * complete messages out of them and gives each to Handle, which answers through the sink and adds
 * a log line. An OPEN is served only after a CNXN has set connected_, and NewConnection clears
 * both for the next host. A reboot into the bootloader is only reported as an event; carrying it
 * out is left to the caller.
 */
#include "daemon/adbmodel.h"

#include <cstring>

namespace vusb {
namespace {

constexpr uint32_t kVersion = 0x01000001;
// Announced to the host in CNXN and also enforced on incoming messages by Receive.
constexpr uint32_t kMaxPayload = 256 * 1024;
constexpr uint32_t kAuthToken = 1;
constexpr uint32_t kAuthSignature = 2;
constexpr char kBanner[] =
    "device::ro.product.name=vusb;ro.product.model=vusb;ro.product.device=vusb;features=shell_v2";

// Copies with memcpy because p need not be aligned. The bytes are taken in host order, so the
// result is little-endian only on such a host.
uint32_t Le32(const char* p) {
  uint32_t value;
  std::memcpy(&value, p, 4);
  return value;
}

// The command constants hold their letters in memory order: on a little-endian host 0x4e584e43 is
// stored as "CNXN".
std::string CommandName(uint32_t command) { return std::string(reinterpret_cast<const char*>(&command), 4); }

// Dropping NULs matters beyond the log: a service name that arrives with its terminator still
// equals the plain names in IsRebootToBootloader.
std::string Printable(const std::string& payload) {
  std::string text;
  for (char c : payload) {
    if (c == '\0') continue;
    text += (c >= 32 && c < 127) ? c : '?';
  }
  return text;
}

bool IsRebootToBootloader(const std::string& service) {
  return service == "shell:reboot bootloader" || service == "reboot:bootloader" ||
         service == "shell,v2,raw:reboot bootloader" || service == "shell,v2:reboot bootloader";
}

}  // namespace

// Builds the 24-byte header alone; the payload adds only its size and byte sum. Twenty bytes of
// 0x5a, for example, give the checksum 20 * 90 = 1800.
std::string AdbModel::Encode(uint32_t command, uint32_t arg0, uint32_t arg1, const std::string& payload) {
  uint32_t checksum = 0;
  for (unsigned char c : payload) checksum += c;
  uint32_t words[6] = {command, arg0, arg1, static_cast<uint32_t>(payload.size()), checksum, command ^ 0xffffffffu};
  return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

void AdbModel::Send(const Sink& out, uint32_t command, uint32_t arg0, uint32_t arg1, const std::string& payload) {
  out(Encode(command, arg0, arg1, payload));
  if (!payload.empty()) out(payload);
}

// next_local_id_ keeps counting, so a new connection doesn't start over with the old stream ids.
void AdbModel::NewConnection() {
  pending_.clear();
  connected_ = false;
}

AdbModel::Event AdbModel::Receive(const uint8_t* data, size_t size, const Sink& out, std::vector<std::string>& log) {
  pending_.append(reinterpret_cast<const char*>(data), size);
  Event event = Event::None;
  while (pending_.size() >= kHeaderSize) {
    uint32_t length = Le32(pending_.data() + 12);
    // The last word must be the complement of the command. The length is checked before waiting
    // for the payload, so a huge value can't make pending_ grow. After a bad header no message
    // boundary is known, hence everything is dropped.
    if (Le32(pending_.data() + 20) != (Le32(pending_.data()) ^ 0xffffffffu) || length > kMaxPayload) {
      log.push_back("adb: bad message header, dropped");
      pending_.clear();
      break;
    }
    // The header stays in pending_ until its payload is complete. A 24-byte header followed by 10
    // bytes in a second transfer is handled in the second call.
    if (pending_.size() < kHeaderSize + length) break;
    Message message{Le32(pending_.data()), Le32(pending_.data() + 4), Le32(pending_.data() + 8),
                    pending_.substr(kHeaderSize, length)};
    pending_.erase(0, kHeaderSize + length);
    // Remembered across the loop, so a later message in the same transfer doesn't hide the reboot.
    if (Handle(message, out, log) == Event::RebootBootloader) event = Event::RebootBootloader;
  }
  return event;
}

AdbModel::Event AdbModel::Handle(const Message& message, const Sink& out, std::vector<std::string>& log) {
  std::string entry = "adb " + CommandName(message.command) + " " + Printable(message.payload);
  switch (message.command) {
    case kCnxn:
    case kAuth:
      // connected_ is left false on this path, so a later OPEN is ignored as well.
      if (demand_auth_) {
        // No key of a keyless host is ever accepted: every attempt gets a fresh token.
        bool offers_key = message.command == kAuth && message.arg0 != kAuthSignature;
        if (!offers_key) Send(out, kAuth, kAuthToken, 0, std::string(20, '\x5a'));
        log.push_back(entry + "\tAUTH demanded");
        return Event::None;
      }
      connected_ = true;
      Send(out, kCnxn, kVersion, kMaxPayload, kBanner);
      log.push_back(entry + "\tCNXN");
      return Event::None;
    case kOpen: {
      std::string service = Printable(message.payload);
      if (!connected_) {
        log.push_back(entry + "\tignored (no connection)");
        return Event::None;
      }
      uint32_t local = next_local_id_++;
      if (!IsRebootToBootloader(service)) {
        // Local id 0 in a CLSE tells the host that the stream was never opened.
        Send(out, kClse, 0, message.arg0, "");
        log.push_back(entry + "\tCLSE (service refused)");
        return Event::None;
      }
      // The shell prints nothing before the device goes down: an empty WRTE, then CLSE.
      Send(out, kOkay, local, message.arg0, "");
      Send(out, kWrte, local, message.arg0, "");
      Send(out, kClse, local, message.arg0, "");
      log.push_back(entry + "\tOKAY, WRTE, CLSE, rebooting into the bootloader");
      return Event::RebootBootloader;
    }
    default: log.push_back(entry); return Event::None;
  }
}

}  // namespace vusb
