#include "image/gzipparse.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sizes.h"
#include "base/version.h"
#include "image/chunkcache.h"
#include "image/contenthash.h"
#include "image/gzipwriter.h"
#include "image/imagefile.h"
#include "image/memberinflate.h"
#include "image/memorypiece.h"

namespace orvek::image {

namespace {

void print_line(std::ostream& out, const std::string& line) {
  // One write per line: the caller's thread prints lines of its own meanwhile.
  const std::string text = line + "\n";
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

constexpr std::size_t HASH_PIECE = base::MIB;

// The chunks of the image: the place of each in a regular file, or its bytes, each chunk read
// with one read into a buffer (the previous chunk's, unless it was handed out), whose pages
// that are never written cost no memory. The compressor's threads only ever see bytes read
// into buffers (that one, or their own when they read the runs of a regular file themselves):
// a file cut short under them can only shorten a read, never fault a thread. Every read of a
// regular file is checked against the file as it was opened, so no chunk of a changed file
// reaches the device without the series failing first.
class ChunkReader {
 public:
  ChunkReader(const std::filesystem::path& path, std::uint64_t chunk_size) : file_(path), chunk_size_(chunk_size) {}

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
  std::unique_ptr<MemoryPiece> last_as_piece() {
    return std::make_unique<MemoryPiece>(std::exchange(buffer_, ByteBuffer()));
  }

  // For a regular file: the next chunk's length and digest (content_digest of its bytes),
  // read in pieces of HASH_PIECE bytes that stay in the processor's cache, so that a chunk
  // whose members are found elsewhere costs no chunk-sized buffer nor its memory traffic.
  // The position stays; skip() or next() moves on. Nothing for other files, which can be
  // read once only. Throws ImageChangedError as next().
  std::optional<std::pair<std::size_t, ContentDigest>> peek_digest() {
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

  // The next `length` bytes of a regular file, as peek_digest read them, to be read again a
  // piece at a time; valid while the reader is and its position stays.
  class PeekedChunk final : public ChunkBytes {
   public:
    PeekedChunk(ChunkReader& reader, std::uint64_t length) : reader_(reader), length_(length) {}
    std::uint64_t size() const override { return length_; }
    std::span<const std::uint8_t> at(std::uint64_t offset, std::size_t length) override {
      if (reader_.piece_.capacity() < length) reader_.piece_ = ByteBuffer(length);
      const std::span<std::uint8_t> room = reader_.piece_.writable().first(length);
      reader_.file_.read_unchanged(reader_.offset_ + offset, room);
      return room;
    }

   private:
    ChunkReader& reader_;
    std::uint64_t length_;
  };

 private:
  // The previous chunk's buffer is read into again unless it was handed out: memory that the
  // process touches for the first time costs a page fault every 4 KiB, which on a virtual
  // machine takes longer than reading the chunk from the page cache.
  void make_room(std::size_t length) {
    if (buffer_.capacity() >= length) return;
    buffer_ = ByteBuffer(length);
  }

  ImageFile file_;
  std::uint64_t chunk_size_;
  std::uint64_t offset_ = 0;
  ByteBuffer buffer_;
  ByteBuffer piece_;  // for peek_digest
};

// Puts `item` and prints the queue's count. Throws CompressionStopped when the series was
// abandoned first.
void put_item(CompressItem item, CompressDataQueue& queue, const std::stop_token& stop, std::ostream& out) {
  const auto count = queue.put(std::move(item), stop);
  if (!count) throw CompressionStopped();
  print_line(out, "gzip cache:  " + std::to_string(*count));
}

// Puts the members of one chunk, as put_item.
void put_members(std::vector<ChunkMember> members, CompressDataQueue& queue, const std::stop_token& stop,
                 std::ostream& out) {
  for (ChunkMember& member : members) put_item({std::move(member.data), member.raw_size, nullptr}, queue, stop, out);
}

// A member that the producer still reads, to check it, while the sender reads it too.
class SharedMember final : public ByteSource {
 public:
  explicit SharedMember(std::shared_ptr<MemoryPiece> member) : member_(std::move(member)) {}
  std::uint64_t size() const override { return member_->size(); }
  std::size_t read(std::span<std::uint8_t> out) override { return member_->read(out); }

 private:
  std::shared_ptr<MemoryPiece> member_;
};

// Puts the members of `entry` while showing that they hold `chunk`: the first goes at once,
// under a check that the sender waits for before the device writes it, so that its download
// and the check overlap; the others follow once it passed. False when they do not hold the
// chunk: nothing of them is written, and the chunk's members made afresh are to follow.
bool put_checked(CachedEntry& entry, ChunkBytes& chunk, CompressDataQueue& queue, const std::stop_token& stop,
                 std::ostream& out) {
  std::vector<ChunkMember>& members = entry.members();
  const std::shared_ptr<MemoryPiece> first = std::move(members.front().data);
  PendingCheck check;
  put_item({std::make_unique<SharedMember>(first), members.front().raw_size, nullptr, check.verdict()}, queue, stop,
           out);
  const bool held = entry.holds(chunk);
  check.settle(held);
  if (!held) return false;
  members.erase(members.begin());
  put_members(std::move(members), queue, stop, out);
  return true;
}

// Compresses the `length` bytes at `offset` of a chunk into one member.
using CompressPart = std::function<std::unique_ptr<MemoryPiece>(std::uint64_t offset, std::uint64_t length)>;

// The members of the `length` bytes at `offset` of a chunk, none longer than `limit` (the
// device's buffer): one member when it fits, as for any data that compresses at all. Data
// that does not compress comes out of deflate a few bytes longer than it went in, and the
// device would refuse that download, so such bytes are halved and each half is treated the
// same way, in order; the device writes each member where the previous one ended. Throws
// std::length_error when not even one byte fits in a member of `limit`.
void compress_members(const CompressPart& compress_part, std::uint64_t offset, std::uint64_t length,
                      std::uint64_t limit, std::vector<ChunkMember>& members) {
  std::unique_ptr<MemoryPiece> member = compress_part(offset, length);
  if (member->size() <= limit) {
    members.push_back({std::move(member), length});
    return;
  }
  if (length == 1) {
    throw std::length_error("a gzip member of one byte takes " + std::to_string(member->size()) +
                            " bytes, more than the download buffer of " + std::to_string(limit));
  }
  member.reset();  // the halves are made one at a time, after it is gone
  const std::uint64_t half = length / 2;
  compress_members(compress_part, offset, half, limit, members);
  compress_members(compress_part, offset + half, length - half, limit, members);
}

std::vector<ChunkMember> compress_chunk(const CompressPart& compress_part, std::uint64_t length, std::uint64_t limit) {
  std::vector<ChunkMember> members;
  compress_members(compress_part, 0, length, limit, members);
  return members;
}

std::vector<ChunkMember> compress_chunk(std::span<const std::uint8_t> chunk, int level, std::uint64_t limit,
                                        std::stop_token stop) {
  const CompressPart from_memory = [&](std::uint64_t offset, std::uint64_t part) {
    return compress(chunk.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(part)), level,
                    usable_compress_threads(), limit, stop);
  };
  return compress_chunk(from_memory, chunk.size(), limit);
}

// The members of the next chunk of a regular file, whose runs the compressor's threads read
// themselves; nothing at the end of the file.
std::optional<std::vector<ChunkMember>> compress_next_range(ChunkReader& reader, int level, std::uint64_t limit,
                                                            std::stop_token stop) {
  const auto [start, length] = reader.next_range();
  if (length == 0) return std::nullopt;
  const CompressPart from_file = [&](std::uint64_t offset, std::uint64_t part) {
    return compress_file_range(reader.file(), start + offset, part, level, usable_compress_threads(), limit, stop);
  };
  return compress_chunk(from_file, length, limit);
}

ChunkKey chunk_key(const ContentDigest& content, std::size_t length, int level, std::uint64_t limit) {
  const int threads = usable_compress_threads();
  return {content, length, level, limit, threads, deflate_engine_identity(level), base::PROGRAM_VERSION};
}

ChunkKey chunk_key(std::span<const std::uint8_t> chunk, int level, std::uint64_t limit) {
  return chunk_key(content_digest(chunk), chunk.size(), level, limit);
}

// Keeps `members` in the cache as `key`, lets go of `lock` (the jobs waiting for the entry
// must not wait on this job's sender too), then puts them.
void put_kept(const ChunkCache& cache, const ChunkKey& key, std::vector<ChunkMember> members, ChunkLock lock,
              CompressDataQueue& queue, const std::stop_token& stop, std::ostream& out) {
  cache.store(key, members);
  lock = {};
  put_members(std::move(members), queue, stop, out);
}

// `key`'s entry, or, when there is none yet, the entry another process makes meanwhile: waits
// for its lock at most `patience`, which is what is left of the series' whole time for
// waiting on locks (a holder that stopped, or lock files held, or held and let go just in time
// again and again, by someone who can write in the directory stall the series that long in
// all, not that long a chunk). When nobody else held the lock and no entry came, `lock` holds
// it while this job makes the entry.
std::optional<CachedEntry> load_or_wait(const ChunkCache& cache, const ChunkKey& key,
                                        std::chrono::milliseconds& patience, const std::stop_token& stop,
                                        ChunkLock& lock) {
  if (auto entry = cache.load(key)) return entry;
  const auto began = std::chrono::steady_clock::now();
  lock = cache.lock(key, stop, patience);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  patience -= std::min(patience, waited);
  auto entry = cache.load(key);
  if (lock.contended() || entry) lock = {};
  return entry;
}

// Puts the next chunk's members from the cache, else compressed and kept there; false at the
// end of the file. A regular file's chunk is named a piece at a time, and compressed (from
// the file, as without the cache) only when the cache does not hold it. Of the processes that
// miss the same entry at once one compresses while the others wait for its entry, which they
// then read side by side (the lock is let go at once); when it made none (its disk is full,
// it was stopped), each compresses on its own rather than in turn.
bool put_cached_chunk(ChunkReader& reader, const ChunkCache& cache, int level, std::uint64_t limit,
                      std::chrono::milliseconds& patience, CompressDataQueue& queue, const std::stop_token& stop,
                      std::ostream& out) {
  const auto peeked = reader.peek_digest();
  if (!peeked) {  // read once only: named from the bytes read
    const auto chunk = reader.next();
    if (chunk.empty()) return false;
    const ChunkKey key = chunk_key(chunk, level, limit);
    ChunkInMemory bytes(chunk);
    auto entry = cache.load(key);
    if (entry && put_checked(*entry, bytes, queue, stop, out)) return true;
    entry.reset();  // closed before its replacement is renamed over it (see below)
    put_kept(cache, key, compress_chunk(chunk, level, limit, stop), {}, queue, stop, out);
    return true;
  }
  const auto [length, content] = *peeked;
  if (length == 0) return false;
  const ChunkKey key = chunk_key(content, length, level, limit);
  ChunkLock lock;
  auto entry = load_or_wait(cache, key, patience, stop, lock);
  ChunkReader::PeekedChunk peeked_chunk(reader, length);
  if (entry && put_checked(*entry, peeked_chunk, queue, stop, out)) {
    reader.skip(length);
    return true;
  }
  // A refused entry is closed first: where a rename over a file held open fails (Windows
  // without POSIX rename semantics: FAT, shares, wine), this job's own handle must not be why
  // its replacement is not kept.
  entry.reset();
  // Compressed as without the cache, by threads that read the runs themselves: no chunk-sized
  // buffer. Should the file change unseen between naming the chunk and compressing it, the
  // entry would hold other bytes than its name says; no job ever writes it, as a hit is
  // compared with the chunk itself.
  put_kept(cache, key, *compress_next_range(reader, level, limit, stop), std::move(lock), queue, stop, out);
  return true;
}

// The next chunk's members, or the chunk as it is at level 0; nothing at the end of the file.
std::optional<std::vector<ChunkMember>> next_members(ChunkReader& reader, int level, std::uint64_t limit,
                                                     const std::stop_token& stop) {
  // A regular file is not read here: the compressor's threads read the runs they compress.
  if (level != 0 && reader.regular()) return compress_next_range(reader, level, limit, stop);
  const auto chunk = reader.next();
  if (chunk.empty()) return std::nullopt;
  if (level != 0) return compress_chunk(chunk, level, limit, stop);
  // Level 0 sends the raw chunk, which fits the buffer as it is.
  std::vector<ChunkMember> raw;
  raw.push_back({reader.last_as_piece(), chunk.size()});
  return raw;
}

// Puts the next chunk's members; false at the end of the file.
bool put_next_chunk(ChunkReader& reader, int level, std::uint64_t limit, const std::optional<ChunkCache>& cache,
                    std::chrono::milliseconds& lock_patience, CompressDataQueue& queue, const std::stop_token& stop,
                    std::ostream& out) {
  if (cache && level != 0) return put_cached_chunk(reader, *cache, level, limit, lock_patience, queue, stop, out);
  auto members = next_members(reader, level, limit, stop);
  if (!members) return false;
  put_members(std::move(*members), queue, stop, out);
  return true;
}

void produce(const std::filesystem::path& file_path, std::uint64_t chunk_size, int level,
             const std::optional<ChunkCache>& cache, CompressDataQueue& queue, const std::stop_token& stop,
             std::ostream& out) {
  if (level < MIN_GZIP_LEVEL || level > MAX_GZIP_LEVEL) {
    compress({}, level);  // refuses the level as it would for the first chunk
  }
  ChunkReader reader(file_path, chunk_size);
  std::chrono::milliseconds lock_patience = DEFAULT_LOCK_PATIENCE;
  while (!stop.stop_requested()) {
    if (!put_next_chunk(reader, level, chunk_size, cache, lock_patience, queue, stop, out)) {
      queue.put(compress_end_flag(), stop);
      return;
    }
  }
}

class GzipChunkSeries final : public PieceSeries {
 public:
  GzipChunkSeries(std::filesystem::path path, std::uint64_t block_size, int level, std::ostream& out,
                  std::optional<std::filesystem::path> cache_dir)
      : path_(std::move(path)), block_size_(block_size), level_(level), out_(out), cache_dir_(std::move(cache_dir)) {}

  // The producer is stopped and joined first (declared last), then the queue frees
  // whatever it still holds.
  ~GzipChunkSeries() override = default;

  std::optional<Piece> next() override {
    if (ended_) return std::nullopt;
    if (!producer_.joinable()) {
      producer_ = std::jthread([this](std::stop_token stop) {
        split_file_to_gzip_bytesio(path_, block_size_, level_, queue_, stop, out_, cache_dir_);
      });
    }
    CompressItem item = queue_.take();
    if (!item.buffer) {
      ended_ = true;
      if (item.failure) std::rethrow_exception(item.failure);
      return std::nullopt;
    }
    return Piece{std::move(item.buffer), item.raw_size, std::move(item.check)};
  }

 private:
  std::filesystem::path path_;
  std::uint64_t block_size_;
  int level_;
  std::ostream& out_;
  std::optional<std::filesystem::path> cache_dir_;
  bool ended_ = false;
  CompressDataQueue queue_;
  std::jthread producer_;
};

}  // namespace

void split_file_to_gzip_bytesio(const std::filesystem::path& file_path, std::uint64_t chunk_size, int use_gzip_level,
                                CompressDataQueue& compress_data_queue, std::stop_token stop, std::ostream& out,
                                const std::optional<std::filesystem::path>& cache_dir) {
  std::exception_ptr failure;
  try {
    print_line(out, "use gzip level: " + std::to_string(use_gzip_level));
    std::optional<ChunkCache> cache;
    if (cache_dir && use_gzip_level != 0) cache = ChunkCache::open(*cache_dir);
    produce(file_path, chunk_size, use_gzip_level, cache, compress_data_queue, stop, out);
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
                                                     std::uint64_t block_size, int gzip_level, std::ostream& out,
                                                     std::optional<std::filesystem::path> cache_dir) {
  if (block_size == 0) throw std::invalid_argument("gzip chunk size must not be 0");
  return std::make_unique<GzipChunkSeries>(zip_file_path, block_size, gzip_level, out, std::move(cache_dir));
}

}  // namespace orvek::image
