#include "image/gzipparse.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/config.h"
#include "image/chunkcache.h"
#include "image/contenthash.h"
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

constexpr std::size_t HASH_PIECE = 1 << 20;

int compress_threads() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, DEFAULT_COMPRESS_THREADS);
}

// Asks for `bytes` to be backed by huge pages where the system grants them on request: a
// chunk's buffer then costs a page fault per 2 MiB instead of per 4 KiB when it is first
// read into. Only a hint; nothing changes where it is not taken.
void advise_huge_pages(std::span<std::uint8_t> bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = (reinterpret_cast<std::uintptr_t>(bytes.data()) + page - 1) / page * page;
  const auto to = reinterpret_cast<std::uintptr_t>(bytes.data() + bytes.size()) / page * page;
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// The chunks of the image, each read with one read into a buffer that only this reader
// writes, whose pages that are never written cost no memory. The compressor's threads only
// ever see that buffer: a file cut short under them can only shorten a read, never fault a
// thread. The buffer is read into again for the next chunk unless the last one was handed
// out whole: the pages of a fresh buffer of the chunk size cost a fault each on first use,
// more than the read itself, every time over. Each chunk of a regular file is checked
// against the file as it was opened once it is read, so no chunk of a changed file reaches
// the device without the series failing first.
class ChunkReader {
 public:
  ChunkReader(const std::filesystem::path& path, std::uint64_t chunk_size)
      : file_(path), chunk_size_(chunk_size) {}

  // The next chunk's bytes, valid until the next call or last_as_piece(); empty at the end
  // of the file. Throws ImageChangedError when a regular file changed since it was opened.
  std::span<const std::uint8_t> next() {
    const auto size = file_.regular_size();
    const auto wanted = static_cast<std::size_t>(size ? std::min(chunk_size_, *size - offset_) : chunk_size_);
    if (buffer_.capacity() < wanted) {
      buffer_ = ByteBuffer(wanted);
      advise_huge_pages(buffer_.writable());
    }
    const std::span<std::uint8_t> room = buffer_.writable().first(wanted);
    if (size) {
      file_.read_unchanged(offset_, room);
      buffer_.set_size(wanted);
    } else {
      buffer_.set_size(file_.read_next(room));
    }
    offset_ += buffer_.size();
    return buffer_.bytes();
  }

  // The chunk last returned, as a piece of its own.
  std::unique_ptr<MemoryPiece> last_as_piece() {
    return std::make_unique<MemoryPiece>(std::exchange(buffer_, ByteBuffer()));
  }

  // For a regular file: the next chunk's length and digest (content_digest of its bytes),
  // read in pieces of HASH_PIECE bytes that stay in the processor's cache, so that a chunk
  // whose members are found elsewhere costs no chunk-sized buffer nor its memory traffic.
  // The position stays; skip() or next() moves on. Nothing for other files, which can be
  // read once only. Throws ImageChangedError as next().
  std::optional<std::pair<std::size_t, Digest>> peek_digest() {
    const auto size = file_.regular_size();
    if (!size) return std::nullopt;
    const auto length = static_cast<std::size_t>(std::min(chunk_size_, *size - offset_));
    if (piece_.capacity() == 0) piece_ = ByteBuffer(HASH_PIECE);
    ContentHasher hasher;
    for (std::size_t done = 0; done < length;) {
      const std::span<std::uint8_t> room = piece_.writable().first(std::min(HASH_PIECE, length - done));
      file_.read_unchanged(offset_ + done, room);
      hasher.update(room);
      done += room.size();
    }
    return std::pair{length, hasher.finish()};
  }

  void skip(std::size_t length) { offset_ += length; }

 private:
  ImageFile file_;
  std::uint64_t chunk_size_;
  std::uint64_t offset_ = 0;
  ByteBuffer buffer_;
  ByteBuffer piece_;  // for peek_digest
};

// Puts `item` and prints the queue's count; false when the series was abandoned first.
bool put_item(CompressItem item, CompressDataQueue& queue, std::stop_token stop, std::ostream& out) {
  const auto count = queue.put(std::move(item), std::move(stop));
  if (!count) return false;
  print_line(out, "gzip cache:  " + std::to_string(*count));
  return true;
}

// The members of `bytes`, none longer than `limit` (the device's buffer): one member when it
// fits, as for any data that compresses at all. Data that does not compress comes out of
// deflate a few bytes longer than it went in, and the device would refuse that download, so
// such bytes are halved and each half is treated the same way, in order; the device writes
// each member where the previous one ended. Throws std::length_error when not even one byte
// fits in a member of `limit`.
void compress_members(std::span<const std::uint8_t> bytes, int level, std::uint64_t limit,
                      std::stop_token stop, std::vector<ChunkMember>& members) {
  std::unique_ptr<MemoryPiece> member = compress(bytes, level, compress_threads(), limit, stop);
  if (member->size() <= limit) {
    members.push_back({std::move(member), bytes.size()});
    return;
  }
  if (bytes.size() == 1) {
    throw std::length_error("a gzip member of one byte takes " + std::to_string(member->size()) +
                            " bytes, more than the download buffer of " + std::to_string(limit));
  }
  member.reset();  // the halves are made one at a time, after it is gone
  const std::size_t half = bytes.size() / 2;
  compress_members(bytes.first(half), level, limit, stop, members);
  compress_members(bytes.subspan(half), level, limit, stop, members);
}

std::vector<ChunkMember> compress_chunk(std::span<const std::uint8_t> chunk, int level, std::uint64_t limit,
                                        std::stop_token stop) {
  std::vector<ChunkMember> members;
  compress_members(chunk, level, limit, stop, members);
  return members;
}

ChunkKey chunk_key(const Digest& content, std::size_t length, int level, std::uint64_t limit) {
  const int threads = compress_threads();
  return {content, length, level, limit, threads, deflate_engine_identity(level), driver::PROGRAM_VERSION};
}

ChunkKey chunk_key(std::span<const std::uint8_t> chunk, int level, std::uint64_t limit) {
  return chunk_key(content_digest(chunk, static_cast<std::size_t>(compress_threads())), chunk.size(), level, limit);
}

// The members of `chunk`, compressed and kept in the cache as `key`, which names the very
// bytes compressed.
std::vector<ChunkMember> compress_and_keep(const ChunkCache& cache, const ChunkKey& key,
                                           std::span<const std::uint8_t> chunk, int level, std::uint64_t limit,
                                           std::stop_token stop) {
  std::vector<ChunkMember> members = compress_chunk(chunk, level, limit, stop);
  cache.store(key, members);
  return members;
}

// The next chunk's members from the cache, else read, compressed and kept there; nothing at
// the end of the file. A regular file's chunk is named before it is read whole, and read
// whole only when the cache does not hold it. Of the processes that miss the same entry at
// once one compresses while the others wait for its entry, which they then read side by
// side (the lock is let go at once); when it made none (its disk is full, it was stopped),
// each compresses on its own rather than in turn.
std::optional<std::vector<ChunkMember>> cached_chunk(ChunkReader& reader, const ChunkCache& cache, int level,
                                                     std::uint64_t limit, std::stop_token stop) {
  const auto peeked = reader.peek_digest();
  if (!peeked) {  // read once only: named from the bytes read
    const auto chunk = reader.next();
    if (chunk.empty()) return std::nullopt;
    const ChunkKey key = chunk_key(chunk, level, limit);
    if (auto members = cache.find(key)) return members;
    return compress_and_keep(cache, key, chunk, level, limit, stop);
  }
  const auto [length, content] = *peeked;
  if (length == 0) return std::nullopt;
  const ChunkKey key = chunk_key(content, length, level, limit);
  auto members = cache.find(key);
  if (!members) {
    ChunkLock lock = cache.lock(key, stop);
    if (lock.contended()) lock = {};
    members = cache.find(key);
    if (!members) {
      const auto chunk = reader.next();
      return compress_and_keep(cache, chunk_key(chunk, level, limit), chunk, level, limit, stop);
    }
  }
  reader.skip(length);
  return members;
}

// The next chunk's members, or the chunk as it is at level 0; nothing at the end of the file.
std::optional<std::vector<ChunkMember>> next_members(ChunkReader& reader, int level, std::uint64_t limit,
                                                     const std::optional<ChunkCache>& cache, std::stop_token stop) {
  if (cache && level != 0) return cached_chunk(reader, *cache, level, limit, stop);
  const auto chunk = reader.next();
  if (chunk.empty()) return std::nullopt;
  if (level != 0) return compress_chunk(chunk, level, limit, stop);
  // Level 0 sends the raw chunk, which fits the buffer as it is.
  std::vector<ChunkMember> raw;
  raw.push_back({reader.last_as_piece(), chunk.size()});
  return raw;
}

// Puts the members of one chunk; false when the series was abandoned first.
bool put_members(std::vector<ChunkMember> members, CompressDataQueue& queue, std::stop_token stop,
                 std::ostream& out) {
  for (ChunkMember& member : members) {
    if (!put_item({std::move(member.data), member.raw_size, nullptr}, queue, stop, out)) return false;
  }
  return true;
}

void produce(const std::filesystem::path& file_path, std::uint64_t chunk_size, int level,
             const std::optional<ChunkCache>& cache, CompressDataQueue& queue, std::stop_token stop,
             std::ostream& out) {
  if (level < MIN_GZIP_LEVEL || level > MAX_GZIP_LEVEL) {
    compress({}, level);  // refuses the level as it would for the first chunk
  }
  ChunkReader reader(file_path, chunk_size);
  for (;;) {
    if (stop.stop_requested()) return;
    auto members = next_members(reader, level, chunk_size, cache, stop);
    if (!members) {
      queue.put(compress_end_flag(), stop);
      return;
    }
    if (!put_members(std::move(*members), queue, stop, out)) return;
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
    std::optional<ChunkCache> cache;
    if (driver::settings.gzip_cache_dir && level != 0) cache = ChunkCache::open(*driver::settings.gzip_cache_dir);
    produce(file_path, chunk_size, level, cache, compress_data_queue, stop, out);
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
