// Plays arbitrary bytes to the fastboot response reader as the device's packets, for a plain
// command and for a download, and writes every text the device sends as a console line.
// Whatever the bytes, the only acceptable outcomes are the final payload or one of the
// protocol's own failures; and no device text may make a console line that reads back as
// anything but that one line with that one value. Anything else (another exception, a
// crash, a hang, a forged line) is a finding.
//
// Input: one byte choosing the exchange (even: a plain command, odd: a download of as many
// bytes as the second byte says), then packets, each one byte of length (modulo 66, so up
// to the 65 bytes a read takes) and its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/consoletext.h"
#include "driver/console.h"
#include "fastboot/fastbooterrors.h"
#include "fastboot/memorysource.h"
#include "fastboot/protocol.h"
#include "fastboot/transport.h"
#include "fastboot/utf8text.h"

namespace {

using namespace orvek;

// The device fell silent: the script ran out (a real read would time out).
struct ScriptEnded {};

class PlayedTransport final : public fastboot::Transport {
 public:
  explicit PlayedTransport(std::string_view script) : script_(script) {}

  std::size_t BulkWrite(std::span<const std::uint8_t> data, std::optional<int>) override { return data.size(); }

  std::vector<std::uint8_t> BulkRead(std::size_t length, std::optional<int>) override {
    if (script_.empty()) throw ScriptEnded{};
    const std::size_t size = std::min<std::size_t>(static_cast<std::uint8_t>(script_[0]) % 66, script_.size() - 1);
    if (size > length) std::abort();  // the reader asked for less than a packet can hold
    const std::string_view packet = script_.substr(1, size);
    script_.remove_prefix(1 + size);
    return {packet.begin(), packet.end()};
  }

  void Close() override {}

 private:
  std::string_view script_;
};

// What a controller reads back from a console value: every backslash that directly follows
// a "$" deleted.
std::string ReadBack(const std::string& value) {
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i > 0 && value[i - 1] == '$') continue;
    text += value[i];
  }
  return text;
}

// The console line of `text` must split at "$$" into exactly its key and one value, which
// reads back as the text itself, and is the text unchanged whenever the text holds no "$$"
// or "$\" and does not end with "$".
void CheckConsoleLine(const std::string& text) {
  std::ostringstream out;
  driver::format_show(out, "info", text);
  const std::string line = out.str();
  std::vector<std::string> parts;
  for (std::size_t from = 0;;) {
    const std::size_t at = line.find("$$", from);
    parts.push_back(line.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 2;
  }
  if (parts.size() != 4 || !parts[0].empty() || parts[1] != "info" || parts[3] != "\n") std::abort();
  if (ReadBack(parts[2]) != text) std::abort();
  const bool plain = text.find("$$") == std::string::npos && text.find("$\\") == std::string::npos &&
                     (text.empty() || text.back() != '$');
  if (plain && parts[2] != text) std::abort();
  if (parts[2] != base::console_safe(text)) std::abort();
}

void Report(const fastboot::FastbootMessage& message) {
  CheckConsoleLine(message.message);
  (void)fastboot::DescribeMessage(message);
  try {
    CheckConsoleLine(fastboot::DecodeUtf8(message.message));
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool download = (data[0] & 1) != 0;
  PlayedTransport transport(input.substr(2));
  fastboot::FastbootProtocol protocol(transport, 1);
  try {
    if (download) {
      fastboot::MemorySource source(std::string(data[1], 'x'));
      protocol.HandleDataSending(source, data[1], Report, nullptr, 1000);
    } else {
      protocol.HandleSimpleResponses(1000, Report);
    }
  } catch (const ScriptEnded&) {
  } catch (const fastboot::FastbootStateMismatch&) {
  } catch (const fastboot::FastbootRemoteFailure&) {
  } catch (const fastboot::FastbootTransferError&) {
  } catch (const fastboot::DataSizeFormatError&) {
  }
  return 0;
}
