// The ways an image of any size reaches a partition within the device's download buffer:
// whole, as Android sparse pieces, or as gzip chunks made in the background.
#include <cctype>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include "base/consoletext.h"
#include "base/hex.h"
#include "base/sizes.h"
#include "driver/config.h"
#include "fastboot/commands.h"
#include "fastboot/downloadsize.h"
#include "fastboot/flashtext.h"
#include "fastboot/utf8text.h"
#include "image/sparse.h"
#include "image/sparseimage.h"
#include "image/sparseresplitter.h"

namespace orvek::fastboot {

namespace {

constexpr std::string_view MAX_DOWNLOAD_SIZE_VAR = "max-download-size";
// Below this many MiB the sparse headers get no margin of their own (see SplitSizeMib).
constexpr std::uint64_t SPLIT_MARGIN_FROM_MIB = 2;

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Reads the device's answer as a hexadecimal number, "0x" optional, blanks around it
// allowed. Anything else, a NUL included, and a value of 0 are refused.
std::uint64_t ParseBufferSize(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  std::string_view digits(text.data() + begin, end - begin);
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
  }
  // The answer itself is printed beside the reason; it may hold NUL bytes.
  const std::optional<std::uint64_t> value = base::read_hex(digits);
  if (!value) throw std::invalid_argument("not a hexadecimal size");
  if (*value == 0) throw std::invalid_argument("not a usable buffer size");
  return *value;
}

// Whole MiB of the buffer, one less from 3 MiB on to leave room for the sparse headers.
int SplitSizeMib(std::uint64_t max_size) {
  std::uint64_t mib = max_size >> base::MIB_SHIFT;
  if (mib > SPLIT_MARGIN_FROM_MIB) --mib;
  return static_cast<int>(mib);
}

}  // namespace

std::string TimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

void PrintLine(std::string line) {
  line += '\n';
  std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
}

std::uint64_t SizeOrFileSize(std::uint64_t source_len, const std::filesystem::path& file) {
  if (source_len != 0) return source_len;
  std::error_code error;
  const std::uint64_t size = std::filesystem::file_size(file, error);
  if (error) {
    throw std::runtime_error("[Errno " + std::to_string(error.value()) + "] " + error.message() +
                             ": '" + file.string() + "'");
  }
  return size;
}

void FastbootCommands::ReadMaxDownloadSize() {
  if (var_max_download_size) return;
  std::string text;
  try {
    text = DecodeUtf8(Getvar(MAX_DOWNLOAD_SIZE_VAR));
    const std::uint64_t size = std::min(ParseBufferSize(text), MAX_DOWNLOAD_SIZE);
    max_size_ = size;
    var_max_download_size = size;
  } catch (const std::exception& failure) {
    std::cout << "can not read max-download-size, read var: " << base::console_safe(text) << " because "
              << base::console_safe(failure.what()) << "\n";
  }
}

std::optional<std::string> FastbootCommands::FlashFromFile(
    std::string_view partition, const std::filesystem::path& source_file,
    std::uint64_t source_len, const MessageCallback& info_cb,
    const TransferProgressCallback& progress_callback, std::optional<int> gzip_level,
    int timeout_ms) {
  if (driver::settings.disable_gzip || !gzip_level) {
    return FlashFromFileUseSparse(partition, source_file, source_len, info_cb, progress_callback,
                                  timeout_ms);
  }
  FlashFromFileUseGzip(partition, source_file, source_len, info_cb, progress_callback,
                       *gzip_level, timeout_ms);
  return std::nullopt;
}

std::optional<std::string> FastbootCommands::FlashFromFileUseSparse(
    std::string_view partition, const std::filesystem::path& source_file,
    std::uint64_t source_len, const MessageCallback& info_cb,
    const TransferProgressCallback& progress_callback, int timeout_ms) {
  // Checked through before anything goes to the device: a device that meets a malformed
  // image in its second piece has already written the first.
  const std::optional<image::SparseImage> sparse = image::SparseImage::open(source_file);
  ReadMaxDownloadSize();
  std::cout << "max-download-size: " << " " << max_size_ << "\n";
  const std::uint64_t file_size = SizeOrFileSize(source_len, source_file);
  last_write_ = 0;
  if (file_size <= max_size_) {
    // The whole file keeps its own limits: the caller's limit is meant for the pieces.
    return FlashFromCompleteFile(partition, source_file, file_size, info_cb, progress_callback);
  }
  const int split_mib = SplitSizeMib(max_size_);
  std::cout << "生成sparse格式文件, split>>" << split_mib << "\n";
  std::cout << "start split sparse file in " << TimeStamp() << "\n";
  // A sparse image is cut by its own chunks, to the buffer itself: its pieces are counted
  // exactly. Progress then counts the bytes the image stands for, not those of its file.
  std::unique_ptr<image::PieceSeries> pieces =
      sparse ? image::resplit_sparse_image(*sparse, max_size_)
             : image::sparseImgFile(source_file, "", split_mib);
  FlashPieces(partition, *pieces, sparse ? sparse->expanded_size() : file_size,
              "split sparse file over, begin download in ", info_cb, progress_callback, timeout_ms);
  return std::nullopt;
}

void FastbootCommands::FlashPieces(std::string_view partition, image::PieceSeries& pieces,
                                   std::uint64_t file_size, const char* ready_text,
                                   const MessageCallback& info_cb,
                                   const TransferProgressCallback& progress_callback,
                                   int timeout_ms) {
  while (std::optional<image::Piece> piece = pieces.next()) {
    PrintLine(ready_text + TimeStamp());
    FlashFromBytesIO(partition, *piece->data, piece->data->size(), info_cb, nullptr, timeout_ms);
    const std::uint64_t raw_size = piece->raw_size;
    piece.reset();  // only one piece is held at a time
    if (progress_callback) progress_callback(last_write_ + raw_size, file_size);
    last_write_ += raw_size;
    PrintLine("download over in  " + TimeStamp());
  }
}

std::string FastbootCommands::FlashFromBytesIO(std::string_view partition,
                                               image::ByteSource& bytes_io,
                                               std::uint64_t source_len,
                                               const MessageCallback& info_cb,
                                               const TransferProgressCallback& progress_callback,
                                               int timeout_ms) {
  FastbootProtocol& wire = protocol();
  wire.SendCommand("download", DownloadCommandArgument(source_len), timeout_ms);
  std::string payloads =
      wire.HandleDataSending(bytes_io, source_len, info_cb, progress_callback, timeout_ms);
  payloads += Flash(partition, timeout_ms, info_cb);
  return payloads;
}

std::string FastbootCommands::FlashFromCompleteFile(
    std::string_view partition, const std::filesystem::path& source_file,
    std::uint64_t source_len, const MessageCallback& info_cb,
    const TransferProgressCallback& progress_callback, int timeout_ms) {
  (void)SizeOrFileSize(source_len, source_file);  // a missing file fails before any I/O
  std::string payloads = Download(source_file, info_cb, progress_callback, timeout_ms);
  payloads += Flash(partition, timeout_ms, info_cb);
  return payloads;
}

}  // namespace orvek::fastboot
