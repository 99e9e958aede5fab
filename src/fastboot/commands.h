// The fastboot command layer: finds and opens the fastboot interface of one device and offers
// one operation per fastboot command, each one exchange of the wire protocol with its own wire
// form, time limits and message callback. Nothing is retried or caught here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fastboot/fastbootmessage.h"
#include "fastboot/protocol.h"
#include "fastboot/transport.h"
#include "image/piece.h"
#include "usb/usbhandle.h"

namespace orvek::fastboot {

// A command was sent on an object that never connected.
class NotConnectedError : public std::logic_error {
 public:
  NotConnectedError() : std::logic_error("The fastboot device is not connected") {}
};

inline constexpr int CONNECT_TIMEOUT_MS = 30000;
inline constexpr int SIMPLE_COMMAND_TIMEOUT_MS = 10000;
inline constexpr int DOWNLOAD_TIMEOUT_MS = 60000;

// "download:" followed by `size` in lower-case hexadecimal, at least eight digits; a size of
// 4 GiB or more gets as many digits as it needs.
std::string DownloadCommandArgument(std::uint64_t size);

class FastbootCommands {
 public:
  static constexpr int CLASS = 255;
  static constexpr int SUBCLASS = 66;
  static constexpr int PROTOCOL = 3;
  // The interface matcher for the fastboot triple; every search for a fastboot device uses it.
  static const usb::SettingMatcher DeviceIsAvailable;

  // Unconnected; no I/O.
  FastbootCommands();

  // Finds and opens the device (a non-empty port path wins, then a non-empty serial, else the
  // first fastboot device), claims its interface, discards pending input and reads the
  // device's serial. Returns *this. Throws what usb::UsbHandle::FindAndOpen and reading the
  // serial throw; the object then stays unconnected.
  FastbootCommands& ConnectDevice(const usb::PortPathArg& port_path = base::PortPath{},
                                  const std::string& serial = "",
                                  int default_timeout_ms = CONNECT_TIMEOUT_MS,
                                  std::size_t chunk_kb = DEFAULT_CHUNK_KB);
  // Connects over a transport that is already open (a pipe the caller opened itself); the
  // object takes ownership of it.
  FastbootCommands& Attach(std::unique_ptr<Transport> transport,
                           std::size_t chunk_kb = DEFAULT_CHUNK_KB);

  // The attached devices with a fastboot interface, unopened, in the bus's order.
  // Throws usb::LibusbError when the bus cannot be listed.
  static std::vector<usb::UsbHandle> Devices();

  // Each returns the payload of the final "OKAY" (raw bytes, NUL bytes included) and throws
  // NotConnectedError, the transport's errors, the protocol's errors (protocol.h) or what
  // `info_cb` throws. Response limits are in milliseconds; commands are written with 60 s.
  std::string Getvar(std::string_view var, const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK,
                     int timeout_ms = SIMPLE_COMMAND_TIMEOUT_MS);
  // Sends "oem " and `command` unchanged (no colon).
  std::string Oem(std::string_view command, int timeout_ms = SIMPLE_COMMAND_TIMEOUT_MS,
                  const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK);
  // `timeout_ms` absent: the handle's default limit.
  std::string Flash(std::string_view partition, std::optional<int> timeout_ms = std::nullopt,
                    const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK);
  // Downloads the whole file at `source_file`, closing it on the way out; progress after every
  // chunk as (bytes sent, file size). Also throws std::runtime_error when the file cannot be
  // opened or read.
  std::string Download(const std::filesystem::path& source_file,
                       const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK,
                       const TransferProgressCallback& progress_callback = nullptr,
                       int timeout_ms = DOWNLOAD_TIMEOUT_MS);
  // Downloads all of `source` (source.size() bytes from its current position); the command is
  // written with `command_timeout_ms`. The source stays owned by the caller.
  std::string Download(image::ByteSource& source,
                       const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK,
                       const TransferProgressCallback& progress_callback = nullptr,
                       int timeout_ms = DOWNLOAD_TIMEOUT_MS,
                       int command_timeout_ms = COMMAND_TIMEOUT_MS);
  std::string Continue();
  std::string Reboot();

  // Closes the connection; a second call does nothing. Throws NotConnectedError on an object
  // that never connected.
  void Close();

  bool is_connected() const { return transport_ != nullptr; }
  // The serial of the device ConnectDevice opened, read through the open handle ("" when the
  // device declares none, or for a transport given to Attach).
  const std::string& connected_serial() const { return connected_serial_; }

  // --- Flashing an image of any size within the device's download buffer
  // (flashstrategies.cpp). Each throws what the commands above throw, what the piece series
  // throws, or std::runtime_error when the image cannot be opened or read; a failure ends the
  // flash at once (pieces already flashed stay on the device). `source_len` 0: the file's size.

  // The gzip path when a compression level is given and gzip is not disabled in the
  // settings, else the sparse path. Returns that path's result: the two payloads of a
  // whole-file flash, nothing (nullopt) for a flash in pieces.
  std::optional<std::string> FlashFromFile(
      std::string_view partition, const std::filesystem::path& source_file,
      std::uint64_t source_len = 0, const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK,
      const TransferProgressCallback& progress_callback = nullptr,
      std::optional<int> gzip_level = std::nullopt, int timeout_ms = DOWNLOAD_TIMEOUT_MS);
  // Asks the device for "max-download-size" unless this process already knows it, and sets
  // max_size_ (and the process-wide value) to the answer capped at MAX_DOWNLOAD_SIZE. A
  // failed reading (no answer, not hexadecimal, 0 or less) is printed and leaves both as
  // they were. Never throws for the device's sake.
  void ReadMaxDownloadSize();
  // Whole file when it fits in the buffer (then the two payloads), else Android sparse
  // pieces (then nothing). An image already in sparse format is checked through first and
  // fails with image::SparseImageError before anything is sent when it is malformed; over
  // the buffer it is cut by its own chunks into pieces of at most the buffer's size, and
  // progress counts the bytes it stands for.
  std::optional<std::string> FlashFromFileUseSparse(
      std::string_view partition, const std::filesystem::path& source_file,
      std::uint64_t source_len = 0, const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK,
      const TransferProgressCallback& progress_callback = nullptr,
      int timeout_ms = DOWNLOAD_TIMEOUT_MS);
  // Chunks of the buffer size, gzip-compressed in the background; one piece even for a
  // small file, none for an empty one. An image in sparse format says so in a line and goes
  // the sparse way instead (FlashFromFileUseSparse).
  void FlashFromFileUseGzip(std::string_view partition, const std::filesystem::path& source_file,
                            std::uint64_t source_len = 0,
                            const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK,
                            const TransferProgressCallback& progress_callback = nullptr,
                            int gzip_level = 2, int timeout_ms = DOWNLOAD_TIMEOUT_MS);
  // One download of `source_len` bytes of `bytes_io` and one "flash"; the caller's limit
  // for the download command and every wait. Returns the two payloads joined.
  std::string FlashFromBytesIO(std::string_view partition, image::ByteSource& bytes_io,
                               std::uint64_t source_len,
                               const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK,
                               const TransferProgressCallback& progress_callback = nullptr,
                               int timeout_ms = DOWNLOAD_TIMEOUT_MS);
  // The whole file in one download and one "flash". Returns the two payloads joined.
  std::string FlashFromCompleteFile(std::string_view partition,
                                    const std::filesystem::path& source_file,
                                    std::uint64_t source_len = 0,
                                    const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK,
                                    const TransferProgressCallback& progress_callback = nullptr,
                                    int timeout_ms = DOWNLOAD_TIMEOUT_MS);

  std::uint64_t max_size() const { return max_size_; }

 protected:
  // Flashes every piece of `pieces` in turn, one progress report per piece.
  void FlashPieces(std::string_view partition, image::PieceSeries& pieces,
                   std::uint64_t file_size, const char* ready_text,
                   const MessageCallback& info_cb,
                   const TransferProgressCallback& progress_callback, int timeout_ms);

  std::string SimpleCommand(std::string_view command, std::optional<std::string_view> arg,
                            std::optional<int> timeout_ms, const MessageCallback& info_cb);
  FastbootProtocol& protocol();

  // Raw image bytes already flashed in the current split flash.
  std::uint64_t last_write_ = 0;
  // The device's download buffer size as this object uses it.
  std::uint64_t max_size_;

 private:
  // Declared in the order they are made, so the protocol goes before its transport.
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<FastbootProtocol> protocol_;
  std::string connected_serial_;
};

}  // namespace orvek::fastboot
