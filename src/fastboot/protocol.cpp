#include "fastboot/protocol.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "fastboot/fastbooterrors.h"
#include "fastboot/memorysource.h"
#include "fastboot/progresstracker.h"
#include "usb/usberror.h"

namespace orvek::fastboot {

namespace {

// Fills `buffer` from `source` as far as it goes; returns the bytes copied, fewer than the
// buffer's size only at the end of the source.
std::size_t ReadFull(image::ByteSource& source, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  // A source may return less than asked before its end, so only a count of 0 stops the loop.
  while (filled < buffer.size()) {
    const std::size_t count = source.read(buffer.subspan(filled));
    if (count == 0) {
      break;
    }
    filled += count;
  }
  return filled;
}

}  // namespace

std::uint32_t ParseDataSize(std::string_view payload) {
  std::optional<std::uint64_t> size;
  // Eight hexadecimal digits fit in 32 bits, so the cast below loses nothing: "00001000" gives
  // 4096. Bytes after the eighth are ignored.
  if (payload.size() >= DATA_SIZE_DIGITS) size = base::read_hex(payload.substr(0, DATA_SIZE_DIGITS));
  if (!size) throw DataSizeFormatError(payload);
  return static_cast<std::uint32_t>(*size);
}

bool IsNoMemoryRefusal(const std::exception& failure) {
  const auto* write = dynamic_cast<const usb::WriteFailedError*>(&failure);
  return write && write->usb_error() && write->usb_error()->code() == usb::LibusbErrorCode::NoMem;
}

FastbootProtocol::FastbootProtocol(Transport& usb, std::size_t chunk_kb)
    : usb_(usb), chunk_kb_(chunk_kb), write_size_(chunk_kb * 1024) {
  if (chunk_kb_ == 0) {
    throw std::invalid_argument("a data chunk cannot be 0 KiB");
  }
}

void FastbootProtocol::SendCommand(std::string_view command, std::optional<std::string_view> arg, int timeout_ms) {
  std::string wire(command);
  if (arg) {
    wire += ':';
    wire += *arg;
  }
  // Taken before the move, which leaves wire without its contents.
  const std::uint64_t length = wire.size();
  MemorySource source(std::move(wire));
  Write(source, length, nullptr, timeout_ms);
}

std::string FastbootProtocol::HandleSimpleResponses(std::optional<int> timeout_ms, const MessageCallback& info_cb) {
  return AcceptResponses(OKAY, info_cb, timeout_ms);
}

std::string FastbootProtocol::HandleDataSending(image::ByteSource& source_file, std::uint64_t source_len,
                                                const MessageCallback& info_cb,
                                                const TransferProgressCallback& progress_callback,
                                                std::optional<int> timeout_ms) {
  const std::string announced = AcceptResponses(DATA, info_cb, timeout_ms);
  const std::uint32_t accepted = ParseDataSize(announced);
  // Compared before the first data byte goes out, so a refused size sends nothing.
  if (accepted != source_len) {
    throw FastbootTransferError(source_len, accepted);
  }
  // timeout_ms covers the two waits for an answer; the data writes run with Write's default.
  Write(source_file, accepted, progress_callback);
  return AcceptResponses(OKAY, info_cb, timeout_ms);
}

std::string FastbootProtocol::AcceptResponses(std::string_view expected_header, const MessageCallback& info_cb,
                                              std::optional<int> timeout_ms) {
  while (true) {
    // The timeout applies to each read, so a run of INFO packets can make the whole wait longer
    // than timeout_ms.
    const std::vector<std::uint8_t> packet = usb_.BulkRead(RESPONSE_PACKET_SIZE, timeout_ms);
    // Too short to hold a header; skipped like an unknown one.
    if (packet.size() < HEADER_SIZE) {
      continue;
    }
    const std::string header(packet.begin(), packet.begin() + HEADER_SIZE);
    std::string payload(packet.begin() + HEADER_SIZE, packet.end());
    if (header == INFO) {
      info_cb(FastbootMessage{std::move(payload), header});
    } else if (header == OKAY || header == DATA) {
      // OKAY while DATA is awaited, or the reverse, ends the exchange here, before the callback
      // sees the packet.
      if (header != expected_header) {
        throw FastbootStateMismatch(expected_header, header);
      }
      // DATA is a step within the exchange and is not reported to the callback.
      if (header == OKAY) {
        info_cb(FastbootMessage{payload, header});
      }
      return payload;
    } else if (header == FAIL) {
      info_cb(FastbootMessage{payload, header});
      throw FastbootRemoteFailure(payload);
    }
    // Any other header: not ours to interpret; keep reading.
  }
}

void FastbootProtocol::Write(image::ByteSource& data, std::uint64_t length,
                             const TransferProgressCallback& progress_callback, int timeout_ms) {
  std::optional<ProgressTracker> tracker;
  if (progress_callback) {
    tracker.emplace(length, progress_callback);
  }
  const std::uint64_t chunk_size = static_cast<std::uint64_t>(chunk_kb_) * 1024;
  std::vector<std::uint8_t> chunk;  // only for sources that cannot lend their bytes
  std::uint64_t remaining = length;
  while (remaining > 0) {
    const auto wanted = static_cast<std::size_t>(std::min(chunk_size, remaining));
    if (const auto bytes = data.view(wanted)) {
      WriteAdapting(*bytes, timeout_ms);
    } else {
      chunk.resize(std::max(chunk.size(), wanted));
      const std::size_t got = ReadFull(data, std::span(chunk).first(wanted));
      if (got < wanted) {
        throw FastbootSourceEndedError(length - remaining + got, length);
      }
      WriteAdapting(std::span(chunk).first(wanted), timeout_ms);
    }
    remaining -= wanted;
    if (tracker) {
      tracker->Add(wanted);
    }
  }
}

void FastbootProtocol::WriteAdapting(std::span<const std::uint8_t> bytes, int timeout_ms) {
  std::chrono::milliseconds paused{0};
  while (!bytes.empty()) {
    const std::size_t size = std::min(write_size_, bytes.size());
    try {
      usb_.BulkWrite(bytes.first(size), timeout_ms);
    } catch (const std::exception& failure) {
      if (!IsNoMemoryRefusal(failure)) throw;
      // Nothing of this write was sent: the same bytes go again, in smaller writes.
      if (!refused_before_) {
        refused_before_ = true;
        if (budget_.on_first_refusal) budget_.on_first_refusal(size);
      }
      if (size > MIN_WRITE_SIZE) {
        write_size_ = std::max(MIN_WRITE_SIZE, size / 2);
        continue;
      }
      // Even the smallest write does not fit: other transfers hold the memory for now.
      if (paused >= std::chrono::milliseconds(timeout_ms != 0 ? timeout_ms : DATA_WRITE_TIMEOUT_MS)) throw;
      if (budget_.pause) {
        budget_.pause(NO_MEMORY_PAUSE);
      } else {
        std::this_thread::sleep_for(NO_MEMORY_PAUSE);
      }
      paused += NO_MEMORY_PAUSE;
      continue;
    }
    bytes = bytes.subspan(size);
  }
}

}  // namespace orvek::fastboot
