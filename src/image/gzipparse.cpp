#include "image/gzipparse.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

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

// The chunks of the image: the place of each in a regular file, or its bytes, each chunk read
// with one read into a buffer (the previous chunk's, unless it was handed out), whose pages
// that are never written cost no memory. The compressor's threads only ever see bytes read
// into buffers (that one, or their own when they read the runs of a regular file themselves):
// a file cut short under them can only shorten a read, never fault a thread. Every read of a
// regular file is checked against the file as it was opened, so no chunk of a changed file
// reaches the device without the series failing first.
class ChunkReader {
 public:
  ChunkReader(const std::filesystem::path& path, std::uint64_t chunk_size)
      : file_(path), chunk_size_(chunk_size) {}

  // The next chunk's bytes, valid until the next call or last_as_piece(); empty at the end
  // of the file. Throws ImageChangedError when a regular file changed since it was opened.
  std::span<const std::uint8_t> next() {
    if (const auto size = file_.regular_size()) {
      const auto length = static_cast<std::size_t>(std::min(chunk_size_, *size - offset_));
      make_room(length);
      file_.read_unchanged(offset_, buffer_.writable().first(length));
      buffer_.set_size(length);
    } else {
      make_room(static_cast<std::size_t>(chunk_size_));
      buffer_.set_size(file_.read_next(buffer_.writable().first(static_cast<std::size_t>(chunk_size_))));
    }
    offset_ += buffer_.size();
    return buffer_.bytes();
  }

  bool regular() const { return file_.regular_size().has_value(); }
  const ImageFile& file() const { return file_; }

  // The place of the next chunk of a regular file, which is then taken as read; a length of 0
  // at the end of the file.
  std::pair<std::uint64_t, std::uint64_t> next_range() {
    const std::uint64_t start = offset_;
    offset_ += std::min(chunk_size_, *file_.regular_size() - offset_);
    return {start, offset_ - start};
  }

  // The chunk last returned, as a piece of its own.
  std::unique_ptr<ByteSource> last_as_piece() { return std::make_unique<MemoryPiece>(std::move(buffer_)); }

 private:
  // The previous chunk's buffer is read into again unless it was handed out: memory that the
  // process touches for the first time costs a page fault every 4 KiB, which on a virtual
  // machine takes longer than reading the chunk from the page cache.
  void make_room(std::size_t length) {
    if (buffer_.capacity() < length) buffer_ = ByteBuffer(length);
  }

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

// Compresses the `length` bytes at `offset` of a chunk into members, none longer than the
// chunk size.
using CompressPart = std::function<std::unique_ptr<MemoryPiece>(std::uint64_t offset, std::uint64_t length)>;

// Puts the members of the `length` bytes at `offset` of a chunk, none longer than `limit`
// (the device's buffer): one member when it fits, as for any data that compresses at all.
// Data that does not compress comes out of deflate a few bytes longer than it went in, and
// the device would refuse that download, so such bytes are halved and each half is treated
// the same way, in order; the device writes each member where the previous one ended.
// Returns false when the series was abandoned. Throws std::length_error when not even one
// byte fits in a member of `limit`.
bool put_members(const CompressPart& compress_part, std::uint64_t offset, std::uint64_t length, std::uint64_t limit,
                 CompressDataQueue& queue, std::stop_token stop, std::ostream& out) {
  std::unique_ptr<MemoryPiece> member = compress_part(offset, length);
  if (member->size() <= limit) return put_item({std::move(member), length, nullptr}, queue, stop, out);
  if (length == 1) {
    throw std::length_error("a gzip member of one byte takes " + std::to_string(member->size()) +
                            " bytes, more than the download buffer of " + std::to_string(limit));
  }
  member.reset();  // the halves are made one at a time, after it is gone
  const std::uint64_t half = length / 2;
  return put_members(compress_part, offset, half, limit, queue, stop, out) &&
         put_members(compress_part, offset + half, length - half, limit, queue, stop, out);
}

// Puts the items of the next chunk; false at the end of the file or when the series was
// abandoned. Level 0 sends the raw chunk, which fits the buffer as it is. A regular file is
// not read here at other levels: the compressor's threads read the runs they compress.
bool put_chunk(ChunkReader& reader, std::uint64_t chunk_size, int level, CompressDataQueue& queue,
               std::stop_token stop, std::ostream& out) {
  if (level != 0 && reader.regular()) {
    const auto [start, length] = reader.next_range();
    if (length == 0) {
      queue.put(compress_end_flag(), stop);
      return false;
    }
    const CompressPart from_file = [&](std::uint64_t offset, std::uint64_t part) {
      return compress_file_range(reader.file(), start + offset, part, level, compress_threads(), chunk_size, stop);
    };
    return put_members(from_file, 0, length, chunk_size, queue, stop, out);
  }
  const auto chunk = reader.next();
  if (chunk.empty()) {
    queue.put(compress_end_flag(), stop);
    return false;
  }
  if (level == 0) return put_item({reader.last_as_piece(), chunk.size(), nullptr}, queue, stop, out);
  const CompressPart from_memory = [&](std::uint64_t offset, std::uint64_t part) {
    return compress(chunk.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(part)), level,
                    compress_threads(), chunk_size, stop);
  };
  return put_members(from_memory, 0, chunk.size(), chunk_size, queue, stop, out);
}

void produce(const std::filesystem::path& file_path, std::uint64_t chunk_size, int level,
             CompressDataQueue& queue, std::stop_token stop, std::ostream& out) {
  if (level < MIN_GZIP_LEVEL || level > MAX_GZIP_LEVEL) {
    compress({}, level);  // refuses the level as it would for the first chunk
  }
  ChunkReader reader(file_path, chunk_size);
  while (!stop.stop_requested() && put_chunk(reader, chunk_size, level, queue, stop, out)) {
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
    const int level = driver::settings.gzip_level.value_or(use_gzip_level);
    print_line(out, "use gzip level: " + std::to_string(level));
    produce(file_path, chunk_size, level, compress_data_queue, stop, out);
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
