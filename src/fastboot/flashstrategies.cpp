#include "fastboot/flashstrategies.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

#include "base/consoletext.h"
#include "base/hex.h"
#include "base/pathtext.h"
#include "base/sizes.h"
#include "base/system.h"
#include "fastboot/downloadsize.h"
#include "fastboot/exceptionhandler.h"
#include "fastboot/fastbooterrors.h"
#include "fastboot/utf8text.h"
#include "image/gzipparse.h"
#include "image/simgwriter.h"
#include "image/sparse.h"
#include "image/sparseimage.h"
#include "image/sparseresplitter.h"

namespace orvek::fastboot {

namespace {

constexpr std::string_view MAX_DOWNLOAD_SIZE_VAR = "max-download-size";
// Below this many MiB the sparse headers get no margin of their own (see SplitSizeMib).
constexpr std::uint64_t SPLIT_MARGIN_FROM_MIB = 2;
constexpr const char* SPARSE_NOT_GZIP_TEXT =
    "Android sparse image, flashed on the sparse path instead of the gzip path: ";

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

// The local time as "%Y-%m-%d %H:%M:%S", for the flashing paths' lines.
std::string TimeStamp() {
  const std::time_t now = std::time(nullptr);
  const std::tm local = base::local_time(now);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// `source_len` when not 0, else the size of `file`. Throws std::runtime_error
// ("[Errno N] <reason>: '<path>'") when the file's size cannot be read.
std::uint64_t SizeOrFileSize(std::uint64_t source_len, const std::filesystem::path& file) {
  if (source_len != 0) return source_len;
  std::error_code error;
  const std::uint64_t size = std::filesystem::file_size(file, error);
  if (error) {
    throw std::runtime_error("[Errno " + std::to_string(error.value()) + "] " + error.message() + ": '" +
                             base::utf8_of_path(file) + "'");
  }
  return size;
}

}  // namespace

FlashStrategies::FlashStrategies(FastbootCommands& commands, std::ostream& out, std::ostream& err,
                                 FlashSettings settings)
    : commands_(commands),
      out_(out),
      err_(err),
      settings_(settings),
      max_size_(var_max_download_size.value_or(0) != 0 ? *var_max_download_size : DEFAULT_DOWNLOAD_SIZE) {}

void FlashStrategies::PrintLine(std::string line) {
  line += '\n';
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void FlashStrategies::ReadMaxDownloadSize() {
  if (var_max_download_size) return;
  std::string text;
  try {
    text = DecodeUtf8(commands_.Getvar(MAX_DOWNLOAD_SIZE_VAR));
  } catch (const FastbootRemoteFailure& failure) {
    // Refused: the device waits for the next command, and the buffer is assumed.
    out_ << "can not read max-download-size, read var:  because " << base::console_safe(failure.what()) << "\n";
    return;
  } catch (const std::exception& failure) {
    // No answer, or a failed transfer: the device is where nobody knows, and data sent now
    // could be taken for anything. The flash fails here, naming the question left open.
    throw SessionFailure(std::string("no answer to getvar:max-download-size: ") + failure.what(),
                         FailureCause(failure));
  }
  try {
    const std::uint64_t size = std::min(ParseBufferSize(text), MAX_DOWNLOAD_SIZE);
    max_size_ = size;
    var_max_download_size = size;
  } catch (const std::exception& failure) {
    out_ << "can not read max-download-size, read var: " << base::console_safe(text) << " because "
         << base::console_safe(failure.what()) << "\n";
  }
}

std::optional<std::string> FlashStrategies::FlashFromFile(std::string_view partition,
                                                          const std::filesystem::path& source_file,
                                                          std::uint64_t source_len, const MessageCallback& info_cb,
                                                          const TransferProgressCallback& progress_callback,
                                                          std::optional<int> gzip_level, int timeout_ms) {
  if (settings_.disable_gzip || !gzip_level) {
    return FlashFromFileUseSparse(partition, source_file, source_len, info_cb, progress_callback, timeout_ms);
  }
  FlashFromFileUseGzip(partition, source_file, source_len, info_cb, progress_callback, *gzip_level, timeout_ms);
  return std::nullopt;
}

std::optional<std::string> FlashStrategies::FlashFromFileUseSparse(
    std::string_view partition, const std::filesystem::path& source_file, std::uint64_t source_len,
    const MessageCallback& info_cb, const TransferProgressCallback& progress_callback, int timeout_ms) {
  // Checked through before anything goes to the device: a device that meets a malformed
  // image in its second piece has already written the first.
  const std::optional<image::SparseImage> sparse = image::SparseImage::open(source_file);
  ReadMaxDownloadSize();
  out_ << "max-download-size:  " << max_size_ << "\n";
  const std::uint64_t file_size = SizeOrFileSize(source_len, source_file);
  last_write_ = 0;
  if (file_size <= max_size_) {
    // The step's limit holds as for a piece: a fixed wait would fail a device that takes
    // longer than it to write a large image, and make a short limit wait far too long.
    return FlashFromCompleteFile(partition, source_file, file_size, info_cb, progress_callback, timeout_ms);
  }
  // Whatever makes the image unflashable in pieces is found before the first piece is sent:
  // a device must not be left with part of an image that could never be written whole.
  if (!sparse) CheckRawImageSplits(source_file, file_size);
  const int split_mib = SplitSizeMib(max_size_);
  out_ << "生成sparse格式文件, split>>" << split_mib << "\n";
  out_ << "start split sparse file in " << TimeStamp() << "\n";
  // A sparse image is cut by its own chunks, to the buffer itself: its pieces are counted
  // exactly. Progress then counts the bytes the image stands for, not those of its file. The
  // pieces of a raw image are bound by the buffer too, which the split size alone does not
  // do below 3 MiB.
  std::unique_ptr<image::PieceSeries> pieces =
      sparse ? image::resplit_sparse_image(*sparse, max_size_, out_)
             : image::sparseImgFile(source_file, "", split_mib, out_, err_, max_size_);
  FlashPieces(partition, *pieces, sparse ? sparse->expanded_size() : file_size,
              "split sparse file over, begin download in ", info_cb, progress_callback, timeout_ms);
  return std::nullopt;
}

void FlashStrategies::CheckRawImageSplits(const std::filesystem::path& source_file, std::uint64_t file_size) const {
  const std::uint64_t tail = file_size % image::SPARSE_BLOCK_SIZE;
  if (tail != 0) {
    throw ImageNotFlashableError(
        base::console_safe(base::utf8_of_path(source_file)) + ": " + std::to_string(tail) +
        " leftover bytes (data written must be a multiple of blocksize " + std::to_string(image::SPARSE_BLOCK_SIZE) +
        "): an image larger than the download "
        "buffer (" +
        std::to_string(max_size_) + " bytes) goes in sparse pieces of whole blocks; nothing was sent");
  }
}

void FlashStrategies::FlashFromFileUseGzip(std::string_view partition, const std::filesystem::path& source_file,
                                           std::uint64_t source_len, const MessageCallback& info_cb,
                                           const TransferProgressCallback& progress_callback, int gzip_level,
                                           int timeout_ms) {
  // A gzip member carries no sparse semantics: the device would write the container's own
  // bytes into the partition.
  if (image::is_sparse_image(source_file)) {
    PrintLine(SPARSE_NOT_GZIP_TEXT + base::console_safe(base::utf8_of_path(source_file)));
    FlashFromFileUseSparse(partition, source_file, source_len, info_cb, progress_callback, timeout_ms);
    return;
  }
  out_ << "start flash file： " << base::console_safe(base::utf8_of_path(source_file)) << "\n";

  ReadMaxDownloadSize();
  out_ << "max-download-size:  " << max_size_ << "\n";
  const std::uint64_t file_size = SizeOrFileSize(source_len, source_file);
  last_write_ = 0;
  out_ << "start split gzip file in " << TimeStamp() << "\n";
  std::unique_ptr<image::PieceSeries> pieces = image::split_flash_zip_to_gzip(
      source_file, max_size_, settings_.gzip_level.value_or(gzip_level), out_, settings_.gzip_cache_dir);
  FlashPieces(partition, *pieces, file_size, "split gzip file over, begin download in ", info_cb, progress_callback,
              timeout_ms);
}

void FlashStrategies::FlashPieces(std::string_view partition, image::PieceSeries& pieces, std::uint64_t file_size,
                                  const char* ready_text, const MessageCallback& info_cb,
                                  const TransferProgressCallback& progress_callback, int timeout_ms) {
  bool again = false;  // the next pieces hold the bytes of one that failed its check
  while (std::optional<image::Piece> piece = pieces.next()) {
    if (!again) PrintLine(ready_text + TimeStamp());
    commands_.Download(*piece->data, info_cb, nullptr, timeout_ms, timeout_ms);
    // A piece sent while still under its check is written only once it passed. One that
    // failed is left in the device's buffer, which the same bytes made afresh overwrite next.
    again = piece->check && !piece->check->passed();
    if (again) continue;
    commands_.Flash(partition, timeout_ms, info_cb);
    const std::uint64_t raw_size = piece->raw_size;
    piece.reset();  // only one piece is held at a time
    if (progress_callback) progress_callback(last_write_ + raw_size, file_size);
    last_write_ += raw_size;
    PrintLine("download over in  " + TimeStamp());
  }
}

std::string FlashStrategies::FlashFromCompleteFile(std::string_view partition, const std::filesystem::path& source_file,
                                                   std::uint64_t source_len, const MessageCallback& info_cb,
                                                   const TransferProgressCallback& progress_callback, int timeout_ms) {
  (void)SizeOrFileSize(source_len, source_file);  // a missing file fails before any I/O
  std::string payloads = commands_.Download(source_file, info_cb, progress_callback, timeout_ms, timeout_ms);
  payloads += commands_.Flash(partition, timeout_ms, info_cb);
  return payloads;
}

}  // namespace orvek::fastboot
