// A fastboot transport that plays a script: each step is an expected write (exact bytes and
// time limit) or the answer to the next read (bytes, or an error thrown). A write or read off
// the script fails the test and throws, so that no loop can run on past the script.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "fastboot/protocol.h"
#include "fastboot/transport.h"
#include "usb/usberror.h"

namespace orvek::fastboot::testing {

class ScriptedTransport : public Transport {
 public:
  ScriptedTransport& ExpectWrite(std::string bytes, std::optional<int> timeout_ms) {
    script_.push_back({Step::Kind::Write, std::move(bytes), timeout_ms, nullptr});
    return *this;
  }
  // The next read (of RESPONSE_PACKET_SIZE bytes, with `timeout_ms`) returns `bytes`.
  ScriptedTransport& Reply(std::string bytes, std::optional<int> timeout_ms) {
    script_.push_back({Step::Kind::Read, std::move(bytes), timeout_ms, nullptr});
    return *this;
  }
  // The next read throws what `raise` throws.
  ScriptedTransport& ReadFails(std::function<void()> raise, std::optional<int> timeout_ms) {
    script_.push_back({Step::Kind::Read, "", timeout_ms, std::move(raise)});
    return *this;
  }

  std::size_t BulkWrite(std::span<const std::uint8_t> data, std::optional<int> timeout_ms) override {
    const Step step = Take(Step::Kind::Write, "write of " + std::to_string(data.size()) + " bytes");
    const std::string written(data.begin(), data.end());
    if (written != step.bytes) {
      ADD_FAILURE() << "write #" << writes_ << " differs: expected " << Shown(step.bytes) << ", got " << Shown(written);
    }
    EXPECT_EQ(timeout_ms, step.timeout_ms) << "time limit of write #" << writes_;
    ++writes_;
    return data.size();
  }

  std::vector<std::uint8_t> BulkRead(std::size_t length, std::optional<int> timeout_ms) override {
    const Step step = Take(Step::Kind::Read, "read");
    EXPECT_EQ(length, RESPONSE_PACKET_SIZE);
    EXPECT_EQ(timeout_ms, step.timeout_ms) << "time limit of read #" << reads_;
    ++reads_;
    if (step.raise) {
      step.raise();
    }
    if (step.bytes.size() > length) {
      // As on the bus: a packet longer than the read is refused by the host controller.
      throw usb::ReadFailedError("Could not receive data from script (timeout 0ms)",
                                 usb::LibusbError(usb::LibusbErrorCode::Overflow, "LIBUSB_ERROR_OVERFLOW"));
    }
    return {step.bytes.begin(), step.bytes.end()};
  }

  void Close() override { ++closes_; }

  bool finished() const { return script_.empty(); }
  std::size_t steps_left() const { return script_.size(); }
  int writes() const { return writes_; }
  int closes() const { return closes_; }

 private:
  struct Step {
    enum class Kind { Write, Read } kind;
    std::string bytes;
    std::optional<int> timeout_ms;
    std::function<void()> raise;
  };

  Step Take(Step::Kind kind, const std::string& what) {
    if (script_.empty() || script_.front().kind != kind) {
      ADD_FAILURE() << "off script: unexpected " << what;
      throw std::logic_error("off script: " + what);
    }
    Step step = std::move(script_.front());
    script_.pop_front();
    return step;
  }

  static std::string Shown(const std::string& bytes) {
    return bytes.size() <= 80 ? "\"" + bytes + "\"" : std::to_string(bytes.size()) + " bytes";
  }

  std::deque<Step> script_;
  int writes_ = 0;
  int reads_ = 0;
  int closes_ = 0;
};

// `size` bytes of a repeating pattern that makes misplaced chunks visible.
inline std::string PatternBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  }
  return bytes;
}

}  // namespace orvek::fastboot::testing
