#include "usb/adbclient.h"

#include "usb/androidinterfaces.h"

namespace orvek::usb {

namespace {

constexpr std::uint32_t ADB_VERSION = 0x01000001;
constexpr const char* HOST_BANNER = "host::";
constexpr std::uint32_t LOCAL_STREAM_ID = 1;
// Messages other than the one awaited that a device may send first (stray WRTEs and the like).
constexpr int MAX_UNEXPECTED_MESSAGES = 16;

std::string WithNul(std::string text) {
  text.push_back('\0');
  return text;
}

}  // namespace

AdbClient::AdbClient(UsbHandle handle, int timeout_ms) : handle_(std::move(handle)), timeout_ms_(timeout_ms) {}

AdbClient AdbClient::Connect(const std::string& port_path_text, int timeout_ms) {
  AdbClient client(UsbHandle::FindAndOpen(AdbInterface(), port_path_text, "", timeout_ms), timeout_ms);
  client.Send({adb::A_CNXN, ADB_VERSION, adb::MAX_PAYLOAD, WithNul(HOST_BANNER)});
  for (int i = 0; i <= MAX_UNEXPECTED_MESSAGES; ++i) {
    const adb::Message answer = client.Receive();
    if (answer.command == adb::A_CNXN) {
      return client;
    }
    if (answer.command == adb::A_AUTH) {
      throw AdbError("the device demands authentication");
    }
  }
  throw AdbError("the device did not answer the connection");
}

void AdbClient::Shell(const std::string& command) {
  Send({adb::A_OPEN, LOCAL_STREAM_ID, 0, WithNul("shell:" + command)});
  for (int i = 0; i <= MAX_UNEXPECTED_MESSAGES; ++i) {
    const adb::Message answer = Receive();
    if (answer.command == adb::A_OKAY && answer.arg1 == LOCAL_STREAM_ID) {
      DrainUntilClosed(LOCAL_STREAM_ID, answer.arg0);
      return;
    }
    if (answer.command == adb::A_CLSE && answer.arg1 == LOCAL_STREAM_ID) {
      throw AdbError("the device refused the service shell:" + command);
    }
  }
  throw AdbError("the device did not answer the service request");
}

void AdbClient::Send(const adb::Message& message) {
  handle_.BulkWrite(adb::EncodeHeader(message), timeout_ms_);
  if (!message.payload.empty()) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.payload.data());
    handle_.BulkWrite({bytes, message.payload.size()}, timeout_ms_);
  }
}

adb::Message AdbClient::Receive() {
  for (;;) {
    if (auto message = reader_.Next()) {
      return std::move(*message);
    }
    // Room for a header and the largest payload: a device may send both in one transfer.
    reader_.Append(handle_.BulkRead(adb::HEADER_SIZE + adb::MAX_PAYLOAD, timeout_ms_));
  }
}

// The command runs already; this only keeps the stream polite (each WRTE acknowledged, the
// close returned). A device that reboots drops off the bus on the way, which ends it too.
void AdbClient::DrainUntilClosed(std::uint32_t local_id, std::uint32_t remote_id) noexcept {
  try {
    for (int i = 0; i <= MAX_UNEXPECTED_MESSAGES; ++i) {
      const adb::Message message = Receive();
      if (message.command == adb::A_WRTE) {
        Send({adb::A_OKAY, local_id, remote_id, ""});
      } else if (message.command == adb::A_CLSE) {
        Send({adb::A_CLSE, local_id, remote_id, ""});
        return;
      }
    }
  } catch (const std::exception&) {
    // Gone or silent after accepting: what was asked is under way.
  }
}

}  // namespace orvek::usb
