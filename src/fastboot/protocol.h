// The message layer of fastboot: one command out, the device's packets in until a final one,
// and for "download" the data phase in between. Knows nothing of partitions, files, retries or
// reconnection; keeps no state between exchanges.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fastboot/fastbootmessage.h"
#include "fastboot/transport.h"
#include "image/piece.h"

namespace orvek::fastboot {

// A response is one packet of at most 256 bytes: a four-byte header and up to 252 payload
// bytes (older bootloaders send at most 64). Each is read with room for all 256, a whole
// number of packets at every speed (64 at full speed), so that a longer response is neither
// refused by the host controller (LIBUSB_ERROR_OVERFLOW) nor taken in two reads.
inline constexpr std::size_t RESPONSE_PACKET_SIZE = 256;
inline constexpr std::size_t HEADER_SIZE = 4;
inline constexpr std::string_view INFO = "INFO";
inline constexpr std::string_view OKAY = "OKAY";
inline constexpr std::string_view DATA = "DATA";
inline constexpr std::string_view FAIL = "FAIL";
// The number of hexadecimal digits of a "DATA" size.
inline constexpr std::size_t DATA_SIZE_DIGITS = 8;

inline constexpr std::size_t DEFAULT_CHUNK_KB = 1024;
inline constexpr int COMMAND_TIMEOUT_MS = 60000;
inline constexpr int DATA_WRITE_TIMEOUT_MS = 30000;
// The smallest data write: a write refused for want of the host's USB memory is tried again
// at once at half its size, down to this.
inline constexpr std::size_t MIN_WRITE_SIZE = 16 * 1024;
// At the smallest size the memory is held by other transfers: tried again after this pause,
// until the write's own limit has passed in pauses.
inline constexpr std::chrono::milliseconds NO_MEMORY_PAUSE{20};

// What the data writer does when the host refuses a write for want of USB memory
// (LIBUSB_ERROR_NO_MEM, nothing sent).
struct WriteBudget {
  // Told at the first refusal of this protocol object, with the size refused.
  std::function<void(std::size_t refused)> on_first_refusal;
  // The pause at the smallest size; absent: the thread sleeps.
  std::function<void(std::chrono::milliseconds)> pause;
};

// True when `failure` is a write the host refused for want of USB memory.
bool IsNoMemoryRefusal(const std::exception& failure);

class FastbootProtocol {
 public:
  // Speaks over `usb`, which the caller owns and must keep open and alive; the protocol never
  // closes it. One data write carries at most `chunk_kb` KiB; 0 throws std::invalid_argument.
  explicit FastbootProtocol(Transport& usb, std::size_t chunk_kb = DEFAULT_CHUNK_KB);

  void set_write_budget(WriteBudget budget) { budget_ = std::move(budget); }
  // The size of one data write now: the chunk, or less after refusals for want of memory.
  std::size_t write_size() const { return write_size_; }

  // Sends `command`, or "command:arg" when `arg` is given, with nothing added, in one write of
  // up to one chunk. Reads nothing. Throws the transport's write error.
  void SendCommand(std::string_view command, std::optional<std::string_view> arg = std::nullopt,
                   int timeout_ms = COMMAND_TIMEOUT_MS);

  // Collects packets until "OKAY" and returns its payload. `timeout_ms` applies to each read
  // (absent: the transport's default). Throws FastbootStateMismatch ("DATA" instead),
  // FastbootRemoteFailure ("FAIL"), the transport's read error, or what `info_cb` throws.
  std::string HandleSimpleResponses(std::optional<int> timeout_ms = std::nullopt,
                                    const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK);

  // The data phase after "download": waits for "DATA", checks that it announces `source_len`,
  // writes that many bytes from `source_file` (from its current position) in chunks of 30 s
  // each, then waits for "OKAY" and returns its payload. `timeout_ms` applies to the reads.
  // Throws as HandleSimpleResponses, and also DataSizeFormatError, FastbootTransferError
  // (nothing written), FastbootSourceEndedError, the transport's write error. The source stays
  // owned by the caller.
  std::string HandleDataSending(image::ByteSource& source_file, std::uint64_t source_len,
                                const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK,
                                const TransferProgressCallback& progress_callback = nullptr,
                                std::optional<int> timeout_ms = std::nullopt);

 private:
  std::string AcceptResponses(std::string_view expected_header, const MessageCallback& info_cb,
                              std::optional<int> timeout_ms);
  void Write(image::ByteSource& data, std::uint64_t length, const TransferProgressCallback& progress_callback,
             int timeout_ms = DATA_WRITE_TIMEOUT_MS);

  // One write of `bytes`, split into smaller ones while the host refuses them for want of
  // memory (see WriteBudget).
  void WriteAdapting(std::span<const std::uint8_t> bytes, int timeout_ms);

  Transport& usb_;
  std::size_t chunk_kb_;
  std::size_t write_size_;
  bool refused_before_ = false;
  WriteBudget budget_;
};

// Reads the size that a "DATA" payload announces: its first eight characters as one unsigned
// 32-bit hexadecimal number; anything after them is ignored. Throws DataSizeFormatError.
std::uint32_t ParseDataSize(std::string_view payload);

}  // namespace orvek::fastboot
