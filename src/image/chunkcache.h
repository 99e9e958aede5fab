// The shared on-disk cache of compressed chunks: the flash jobs of one host that send the
// same image compress each of its chunks once. An entry is found by everything that decides
// its bytes (the chunk's content, the level, the engine, the member limit, the threads), so
// a changed image, another engine or another device buffer never finds an old entry.
// Entries appear whole (written under a temporary name, then renamed). Before use an entry is
// inflated and compared with the chunk's own bytes, to show that it holds the very chunk it
// is named for: anyone who can write in the directory could have put it there. A process that
// finds nothing usable compresses the chunk itself. Whatever goes wrong with the cache only
// costs the time it was to save.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/uniquefd.h"
#include "image/contenthash.h"
#include "image/memberinflate.h"
#include "image/memorypiece.h"

namespace orvek::image {

// What decides the bytes of a chunk's members.
struct ChunkKey {
  ContentDigest content{};     // content_digest of the raw chunk
  std::uint64_t raw_size = 0;  // the chunk's length
  int level = 0;
  std::uint64_t member_limit = 0;  // the device's buffer: a member longer than that is split
  int threads = 0;                 // the compressor's threads: where its runs are joined
  std::string engine;              // deflate_engine_identity(level)
  std::string program;             // the version of the program that joins and frames members

  // SHA-256 over all the fields: the entry's name, and what an entry must hold to be taken.
  Digest digest() const;
};

// One gzip member of a chunk (the whole chunk, or one of the parts it was split into).
struct ChunkMember {
  std::unique_ptr<MemoryPiece> data;
  std::uint64_t raw_size = 0;
};

// An entry as ChunkCache::load read it: members framed as the key asks, not yet shown to hold
// the chunk. Move-only.
class CachedEntry {
 public:
  CachedEntry(base::UniqueFd fd, std::vector<ChunkMember> members);

  // The members, to be handed out (moved from) while holds() may still read them: it keeps
  // their bytes' places and raw sizes, valid as long as the buffers live, wherever they went.
  std::vector<ChunkMember>& members() { return members_; }

  // Whether each gzip member's CRC-32 and ISIZE hold and the members inflate, in order, to
  // the very bytes of `chunk`: whoever can write in the directory could have put an entry
  // there that is framed as a job frames it and named for the chunk, yet holds other bytes.
  // Marks the entry as just used when they do. False also when the chunk cannot be read;
  // the members must be alive throughout. Inflating takes 1 MiB, and the chunk is read a
  // piece at a time.
  bool holds(ChunkBytes& chunk);

 private:
  struct HeldMember {
    std::span<const std::uint8_t> bytes;
    std::uint64_t raw_size = 0;
  };

  base::UniqueFd fd_;
  std::vector<ChunkMember> members_;
  std::vector<HeldMember> held_;
};

struct CacheLimits {
  std::uint64_t max_bytes = 0;  // all entries together, the one being stored included
  std::uint64_t keep_free = 0;  // bytes of the file system that no entry may take
};

// The limits for a cache on the file system holding `dir`: at most 16 GiB and a quarter of
// the file system, leaving a sixteenth of it (at most 1 GiB) free. Zeros when `dir` cannot
// be examined.
CacheLimits default_cache_limits(const std::filesystem::path& dir);

// A lock on one entry between the processes that would make it. Move-only; a held lock's
// file is removed and the lock released when the object goes.
class ChunkLock {
 public:
  ChunkLock() = default;
  ChunkLock(base::UniqueFd fd, std::filesystem::path path, bool contended);
  ~ChunkLock();
  ChunkLock(ChunkLock&& other) noexcept = default;
  ChunkLock& operator=(ChunkLock&& other) noexcept;
  ChunkLock(const ChunkLock&) = delete;
  ChunkLock& operator=(const ChunkLock&) = delete;

  bool held() const { return fd_.valid(); }
  // Another process held the lock when it was asked for (so it may have made the entry).
  bool contended() const { return contended_; }

 private:
  void release();

  base::UniqueFd fd_;
  std::filesystem::path path_;
  bool contended_ = false;
};

// How long a job waits for another to make an entry before it compresses the chunk itself.
// A job that makes one takes seconds; one that holds the lock much longer is stopped or stuck,
// and waiting on it would only stall this job.
inline constexpr std::chrono::milliseconds DEFAULT_LOCK_PATIENCE = std::chrono::seconds(20);

class ChunkCache {
 public:
  // The cache in `dir` (made when missing) with the default limits. Nothing when the
  // directory cannot be made or examined.
  static std::optional<ChunkCache> open(const std::filesystem::path& dir);
  ChunkCache(std::filesystem::path dir, CacheLimits limits);

  // `key`'s entry, read into memory, when it is there and whole: its name, its member table
  // and every member's framing agree with `key` (each member is one gzip member of its raw
  // size), each member with the current time in its header. What the members hold is not
  // yet known: see CachedEntry::holds. Nothing otherwise, whatever went wrong (a missing,
  // cut, altered or unreadable entry), and the entry is left as it is: the caller that
  // compresses the chunk then stores its own entry in its place, whereas removing it here
  // could remove a good entry another process had just put under that name.
  std::optional<CachedEntry> load(const ChunkKey& key) const;

  // The members of `key`'s entry when load() gives it and it holds `chunk` (the bytes `key`
  // was made of); the entry is then marked as just used.
  std::optional<std::vector<ChunkMember>> find(const ChunkKey& key, ChunkBytes& chunk) const;
  std::optional<std::vector<ChunkMember>> find(const ChunkKey& key, std::span<const std::uint8_t> chunk) const {
    ChunkInMemory bytes(chunk);
    return find(key, bytes);
  }

  // Waits until no other process makes `key`'s entry, at most `patience`; throws
  // CompressionStopped when `stop` is requested first. Returns an unheld lock when the lock
  // file cannot be made or the wait ran out.
  ChunkLock lock(const ChunkKey& key, std::stop_token stop,
                 std::chrono::milliseconds patience = DEFAULT_LOCK_PATIENCE) const;

  // Keeps `members` as `key`'s entry, first removing the entries used least recently as
  // long as the limits ask for room. Returns false, leaving nothing behind, when the entry
  // does not fit or cannot be written (a full disk, a directory that cannot be written).
  bool store(const ChunkKey& key, const std::vector<ChunkMember>& members) const;

  // Where `key`'s entry lives (for tests).
  std::filesystem::path entry_path(const ChunkKey& key) const;

 private:
  bool make_room(std::uint64_t entry_bytes) const;
  void write_entry(int fd, const ChunkKey& key, const std::vector<ChunkMember>& members) const;

  std::filesystem::path dir_;
  CacheLimits limits_;
};

}  // namespace orvek::image
