// The ways an image of any size reaches a partition within the device's download buffer:
// whole, as Android sparse pieces, or as gzip chunks made in the background. Each way is a
// series of downloads and "flash" commands of the command layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fastboot/commands.h"
#include "image/piece.h"

namespace orvek::fastboot {

// An image that the chosen path cannot bring to the device whole, found before anything of
// it was sent. what() names the file and the reason.
class ImageNotFlashableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The job's switches that choose how an image goes down.
struct FlashSettings {
  // Every image goes the sparse way, whatever level its step asks for.
  bool disable_gzip = false;
  // When set, replaces the compression level that a flash step asks for.
  std::optional<int> gzip_level;
  // When set, the directory of the cache of compressed chunks shared by the host's jobs.
  std::optional<std::filesystem::path> gzip_cache_dir;
};

class FlashStrategies {
 public:
  // Flashes through `commands`, which must stay connected and alive while this is used. Plain
  // lines (buffer size, split and download times, compression notes) go to `out`, the image
  // layer's warnings to `err`; the gzip producer writes its own lines to `out` from another
  // thread, one write per line. Starts with the buffer size this process knows
  // (var_max_download_size), else DEFAULT_DOWNLOAD_SIZE. No I/O.
  FlashStrategies(FastbootCommands& commands, std::ostream& out, std::ostream& err, FlashSettings settings = {});

  // Each flash below throws what the commands throw, what the piece series throws, or
  // std::runtime_error when the image cannot be opened or read; a failure ends the flash at
  // once (pieces already flashed stay on the device). `source_len` 0: the file's size.

  // The gzip path when `gzip_level` is given and gzip is not disabled, else the sparse path.
  // Returns that path's result: the two payloads of a whole-file flash, nothing (nullopt) for
  // a flash in pieces.
  std::optional<std::string> FlashFromFile(std::string_view partition, const std::filesystem::path& source_file,
                                           std::uint64_t source_len = 0,
                                           const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK,
                                           const TransferProgressCallback& progress_callback = nullptr,
                                           std::optional<int> gzip_level = std::nullopt,
                                           int timeout_ms = DOWNLOAD_TIMEOUT_MS);
  // Asks the device for "max-download-size" unless this process already knows it, and sets
  // max_size() (and the process-wide value) to the answer capped at MAX_DOWNLOAD_SIZE. A
  // failed reading (no answer, not hexadecimal, 0 or less) is printed and leaves both as
  // they were. Never throws for the device's sake.
  void ReadMaxDownloadSize();
  // Whole file when it fits in the buffer (then the two payloads), else Android sparse
  // pieces (then nothing). An image already in sparse format is checked through first and
  // fails with image::SparseImageError before anything is sent when it is malformed; over
  // the buffer it is cut by its own chunks into pieces of at most the buffer's size, and
  // progress counts the bytes it stands for.
  std::optional<std::string> FlashFromFileUseSparse(std::string_view partition,
                                                    const std::filesystem::path& source_file,
                                                    std::uint64_t source_len = 0,
                                                    const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK,
                                                    const TransferProgressCallback& progress_callback = nullptr,
                                                    int timeout_ms = DOWNLOAD_TIMEOUT_MS);
  // Chunks of the buffer size, gzip-compressed in the background at `gzip_level` (or the
  // settings' level when set); one piece even for a small file, none for an empty one. An
  // image in sparse format says so in a line and goes the sparse way instead.
  void FlashFromFileUseGzip(std::string_view partition, const std::filesystem::path& source_file,
                            std::uint64_t source_len = 0, const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK,
                            const TransferProgressCallback& progress_callback = nullptr, int gzip_level = 2,
                            int timeout_ms = DOWNLOAD_TIMEOUT_MS);
  // The whole file in one download and one "flash", with the limits of one piece: the
  // "download" command written and every answer awaited within `timeout_ms`. Returns the two
  // payloads joined.
  std::string FlashFromCompleteFile(std::string_view partition, const std::filesystem::path& source_file,
                                    std::uint64_t source_len = 0,
                                    const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK,
                                    const TransferProgressCallback& progress_callback = nullptr,
                                    int timeout_ms = DOWNLOAD_TIMEOUT_MS);

  // The device's download buffer size as this object uses it.
  std::uint64_t max_size() const { return max_size_; }

 private:
  // Flashes every piece of `pieces` in turn, one progress report per piece.
  void FlashPieces(std::string_view partition, image::PieceSeries& pieces, std::uint64_t file_size,
                   const char* ready_text, const MessageCallback& info_cb,
                   const TransferProgressCallback& progress_callback, int timeout_ms);
  // Throws ImageNotFlashableError, before anything is sent, when the raw image at
  // `source_file` of `file_size` bytes cannot go in sparse pieces: its size is not a whole
  // number of blocks. (A buffer too small for a piece of one block fails when the pieces are
  // asked for, also before anything is sent.)
  void CheckRawImageSplits(const std::filesystem::path& source_file, std::uint64_t file_size) const;
  // Writes `line` and a line break to `out` in one write, so that the lines the gzip producer
  // prints from its own thread meanwhile never land inside it.
  void PrintLine(std::string line);

  FastbootCommands& commands_;
  std::ostream& out_;
  std::ostream& err_;
  FlashSettings settings_;
  std::uint64_t max_size_;
  // Raw image bytes already flashed in the current split flash.
  std::uint64_t last_write_ = 0;
};

}  // namespace orvek::fastboot
