// The gzip path: chunks of the buffer size, compressed on a background thread while the
// previous chunk goes down.
#include <iostream>

#include "base/consoletext.h"
#include "fastboot/commands.h"
#include "fastboot/flashtext.h"
#include "image/gzipparse.h"
#include "image/sparseimage.h"

namespace orvek::fastboot {

namespace {

constexpr const char* SPARSE_NOT_GZIP_TEXT =
    "Android sparse image, flashed on the sparse path instead of the gzip path: ";

}  // namespace

void FastbootCommands::FlashFromFileUseGzip(std::string_view partition,
                                            const std::filesystem::path& source_file,
                                            std::uint64_t source_len,
                                            const MessageCallback& info_cb,
                                            const TransferProgressCallback& progress_callback,
                                            int gzip_level, int timeout_ms) {
  // A gzip member carries no sparse semantics: the device would write the container's own
  // bytes into the partition.
  if (image::is_sparse_image(source_file)) {
    PrintLine(SPARSE_NOT_GZIP_TEXT + base::console_safe(source_file.string()));
    FlashFromFileUseSparse(partition, source_file, source_len, info_cb, progress_callback,
                           timeout_ms);
    return;
  }
  std::cout << "start flash file：" << " " << base::console_safe(source_file.string()) << "\n";

  ReadMaxDownloadSize();
  std::cout << "max-download-size: " << " " << max_size_ << "\n";
  const std::uint64_t file_size = SizeOrFileSize(source_len, source_file);
  last_write_ = 0;
  std::cout << "start split gzip file in " << TimeStamp() << "\n";
  std::unique_ptr<image::PieceSeries> pieces =
      image::split_flash_zip_to_gzip(source_file, max_size_, gzip_level);
  FlashPieces(partition, *pieces, file_size, "split gzip file over, begin download in ", info_cb,
              progress_callback, timeout_ms);
}

}  // namespace orvek::fastboot
