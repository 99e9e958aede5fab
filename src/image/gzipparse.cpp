#include "image/gzipparse.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>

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

// The chunks of the image, each read with one read into a buffer of its own, whose pages
// that are never written cost no memory. The compressor's threads only ever see that buffer:
// a file cut short under them can only shorten a read, never fault a thread. Each chunk of a
// regular file is checked against the file as it was opened once it is read, so no chunk of
// a changed file reaches the device without the series failing first.
class ChunkReader {
 public:
  ChunkReader(const std::filesystem::path& path, std::uint64_t chunk_size)
      : file_(path), chunk_size_(chunk_size) {}

  // The next chunk's bytes, valid until the next call or last_as_piece(); empty at the end
  // of the file. Throws ImageChangedError when a regular file changed since it was opened.
  std::span<const std::uint8_t> next() {
    if (const auto size = file_.regular_size()) {
      buffer_ = ByteBuffer(static_cast<std::size_t>(std::min(chunk_size_, *size - offset_)));
      file_.read_unchanged(offset_, buffer_.writable());
      buffer_.set_size(buffer_.capacity());
    } else {
      buffer_ = ByteBuffer(static_cast<std::size_t>(chunk_size_));
      buffer_.set_size(file_.read_next(buffer_.writable()));
    }
    offset_ += buffer_.size();
    return buffer_.bytes();
  }

  // The chunk last returned, as a piece of its own.
  std::unique_ptr<ByteSource> last_as_piece() { return std::make_unique<MemoryPiece>(std::move(buffer_)); }

 private:
  ImageFile file_;
  std::uint64_t chunk_size_;
  std::uint64_t offset_ = 0;
  ByteBuffer buffer_;
};

// Puts `item` and prints the queue's count; false when the series was abandoned first.
bool put_item(CompressItem item, CompressDataQueue& queue, std::stop_token stop, std::ostream& out) {
  const auto count = queue.put(std::move(item), std::move(stop));
  if (!count) return false;
  print_line(out, "gzip cache:  " + std::to_string(*count));
  return true;
}

// Puts the members of `bytes`, none longer than `limit` (the device's buffer): one member
// when it fits, as for any data that compresses at all. Data that does not compress comes
// out of deflate a few bytes longer than it went in, and the device would refuse that
// download, so such bytes are halved and each half is treated the same way, in order; the
// device writes each member where the previous one ended. Returns false when the series was
// abandoned. Throws std::length_error when not even one byte fits in a member of `limit`.
bool put_members(std::span<const std::uint8_t> bytes, int level, std::uint64_t limit,
                 CompressDataQueue& queue, std::stop_token stop, std::ostream& out) {
  std::unique_ptr<MemoryPiece> member = compress(bytes, level, compress_threads(), limit, stop);
  if (member->size() <= limit) return put_item({std::move(member), bytes.size(), nullptr}, queue, stop, out);
  if (bytes.size() == 1) {
    throw std::length_error("a gzip member of one byte takes " + std::to_string(member->size()) +
                            " bytes, more than the download buffer of " + std::to_string(limit));
  }
  member.reset();  // the halves are made one at a time, after it is gone
  const std::size_t half = bytes.size() / 2;
  return put_members(bytes.first(half), level, limit, queue, stop, out) &&
         put_members(bytes.subspan(half), level, limit, queue, stop, out);
}

void produce(const std::filesystem::path& file_path, std::uint64_t chunk_size, int level,
             CompressDataQueue& queue, std::stop_token stop, std::ostream& out) {
  if (level < MIN_GZIP_LEVEL || level > MAX_GZIP_LEVEL) {
    compress({}, level);  // refuses the level as it would for the first chunk
  }
  ChunkReader reader(file_path, chunk_size);
  for (;;) {
    if (stop.stop_requested()) return;
    const auto chunk = reader.next();
    if (chunk.empty()) {
      queue.put(compress_end_flag(), stop);
      return;
    }
    // Level 0 sends the raw chunk, which fits the buffer as it is.
    const bool put = level == 0
                         ? put_item({reader.last_as_piece(), chunk.size(), nullptr}, queue, stop, out)
                         : put_members(chunk, level, chunk_size, queue, stop, out);
    if (!put) return;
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
  std::exception_ptr failure;
  try {
    print_line(out, "use gzip level: " + std::to_string(use_gzip_level));
    produce(file_path, chunk_size, use_gzip_level, compress_data_queue, stop, out);
  } catch (const CompressionStopped&) {
    return;  // the series was abandoned: nobody waits for an item any more
  } catch (...) {
    failure = std::current_exception();
  }
  // Put only once this thread has left its handler: from then on the caller alone touches
  // the exception, which it may already be reading and freeing as the put returns.
  if (failure) compress_data_queue.put({nullptr, 0, std::move(failure)}, stop);
}

std::unique_ptr<PieceSeries> split_flash_zip_to_gzip(const std::filesystem::path& zip_file_path,
                                                     std::uint64_t block_size, int gzip_level,
                                                     std::ostream& out) {
  if (block_size == 0) throw std::invalid_argument("gzip chunk size must not be 0");
  return std::make_unique<GzipChunkSeries>(zip_file_path, block_size, gzip_level, out);
}

}  // namespace orvek::image
