#include "image/gzipparse.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>

#include "driver/config.h"
#include "image/gzipwriter.h"
#include "image/imagefile.h"
#include "image/memorypiece.h"

namespace orvek::image {

namespace {

void print_line(std::ostream& out, const std::string& line) {
  // One write per line: the caller's thread prints lines of its own meanwhile.
  const std::string text = line + "\n";
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

int compress_threads() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, DEFAULT_COMPRESS_THREADS);
}

// Reads the next chunk with one read of up to `chunk_size` bytes; empty at the end. The
// pages of a short last chunk that are never written cost no memory.
ByteBuffer read_chunk(ImageFile& file, std::uint64_t chunk_size) {
  ByteBuffer chunk(static_cast<std::size_t>(chunk_size));
  chunk.set_size(file.read_next(chunk.writable()));
  return chunk;
}

CompressItem make_item(ByteBuffer chunk, int level, std::uint64_t chunk_size, std::stop_token stop) {
  const std::uint64_t raw_size = chunk.size();
  if (level == 0) return {std::make_unique<MemoryPiece>(std::move(chunk)), raw_size, nullptr};
  return {compress(chunk.bytes(), level, compress_threads(), chunk_size, std::move(stop)), raw_size, nullptr};
}

void produce(const std::filesystem::path& file_path, std::uint64_t chunk_size, int level,
             CompressDataQueue& queue, std::stop_token stop, std::ostream& out) {
  if (level < MIN_GZIP_LEVEL || level > MAX_GZIP_LEVEL) {
    compress({}, level);  // refuses the level as it would for the first chunk
  }
  ImageFile file(file_path);
  for (;;) {
    if (stop.stop_requested()) return;
    ByteBuffer chunk = read_chunk(file, chunk_size);
    if (chunk.size() == 0) {
      queue.put(compress_end_flag(), stop);
      return;
    }
    CompressItem item = make_item(std::move(chunk), level, chunk_size, stop);
    const auto count = queue.put(std::move(item), stop);
    if (!count) return;
    print_line(out, "gzip cache:  " + std::to_string(*count));
  }
}

class GzipChunkSeries final : public PieceSeries {
 public:
  GzipChunkSeries(std::filesystem::path path, std::uint64_t block_size, int level, std::ostream& out)
      : path_(std::move(path)), block_size_(block_size), level_(level), out_(out) {}

  // The producer is stopped and joined first (declared last), then the queue frees
  // whatever it still holds.
  ~GzipChunkSeries() override = default;

  std::optional<Piece> next() override {
    if (ended_) return std::nullopt;
    if (!producer_.joinable()) {
      producer_ = std::jthread([this](std::stop_token stop) {
        split_file_to_gzip_bytesio(path_, block_size_, level_, queue_, stop, out_);
      });
    }
    CompressItem item = queue_.take();
    if (!item.buffer) {
      ended_ = true;
      if (item.failure) std::rethrow_exception(item.failure);
      return std::nullopt;
    }
    return Piece{std::move(item.buffer), item.raw_size};
  }

 private:
  std::filesystem::path path_;
  std::uint64_t block_size_;
  int level_;
  std::ostream& out_;
  bool ended_ = false;
  CompressDataQueue queue_;
  std::jthread producer_;
};

}  // namespace

void split_file_to_gzip_bytesio(const std::filesystem::path& file_path, std::uint64_t chunk_size,
                                int use_gzip_level, CompressDataQueue& compress_data_queue,
                                std::stop_token stop, std::ostream& out) {
  try {
    const int level = driver::settings.gzip_level.value_or(use_gzip_level);
    print_line(out, "use gzip level: " + std::to_string(level));
    produce(file_path, chunk_size, level, compress_data_queue, stop, out);
  } catch (const CompressionStopped&) {
    // The series was abandoned: nobody waits for an item any more.
  } catch (...) {
    compress_data_queue.put({nullptr, 0, std::current_exception()}, stop);
  }
}

std::unique_ptr<PieceSeries> split_flash_zip_to_gzip(const std::filesystem::path& zip_file_path,
                                                     std::uint64_t block_size, int gzip_level,
                                                     std::ostream& out) {
  if (block_size == 0) throw std::invalid_argument("gzip chunk size must not be 0");
  return std::make_unique<GzipChunkSeries>(zip_file_path, block_size, gzip_level, out);
}

}  // namespace orvek::image
