#include "image/chunkcache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fileio.h"
#include "base/hex.h"
#include "base/pathtext.h"
#include "base/uniquefd.h"
#include "image/gzipwriter.h"
#include "image/littleendian.h"
#include "image/memberinflate.h"

namespace orvek::image {

namespace {

// Entry layout, integers little-endian: magic, the key's digest, the member count, per member
// its raw size and its length (8 bytes each), the members, then the SHA-256 of all before.
// The digest lets a tool tell a whole entry; a job checks what the members hold instead.
constexpr char ENTRY_MAGIC[8] = {'O', 'R', 'V', 'G', 'Z', 'C', '0', '1'};
constexpr std::size_t ENTRY_HEAD = sizeof ENTRY_MAGIC + sizeof(Digest) + 4;
constexpr std::size_t TABLE_ROW = 16;
constexpr std::size_t MAX_MEMBERS = 1 << 16;
constexpr const char* ENTRY_SUFFIX = ".gzc";
constexpr const char* PART_SUFFIX = ".part";
constexpr const char* LOCK_SUFFIX = ".lock";
// A temporary or lock file this old belongs to a process that died.
constexpr auto ABANDONED_AGE = std::chrono::hours(1);
// How long a job waits in all, over every entry of every image it stores, for other jobs to
// finish making room, before it keeps nothing more than it finds room for at once: making
// room takes milliseconds, so a job that holds the directory longer is stopped or stuck.
// A job is one process, and opens a cache for each image it flashes; the waits of all its
// series are counted together.
std::mutex room_patience_mutex;
std::chrono::milliseconds room_patience = std::chrono::seconds(1);
// A temporary file is locked by its writer from the moment it is made; one that nobody locks
// and that has not been written to for this long is a dead writer's.
constexpr auto UNLOCKED_PART_AGE = std::chrono::seconds(10);
constexpr std::uint64_t MAX_CACHE_BYTES = 16ULL << 30;
constexpr std::uint64_t MAX_KEEP_FREE = 1ULL << 30;

void read_fully(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::ptrdiff_t n = base::read_some_at(fd, offset, out);
    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "cache read");
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

void write_fully(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::ptrdiff_t n = base::write_some(fd, bytes);
    if (n <= 0) throw std::system_error(n < 0 ? errno : ENOSPC, std::generic_category(), "cache write");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

struct TableRow {
  std::uint64_t raw_size = 0;
  std::uint64_t length = 0;
};

// The longest member the writer makes of `raw` bytes, with room to spare: deflate's stored
// blocks, the joins of the compressor's parallel runs and the gzip framing add far less.
std::uint64_t longest_member(std::uint64_t raw) { return raw + raw / 512 + 4096; }

// Whether the rows from `next` on begin with the members the writer makes of `length` bytes
// (see compress_members): one for the whole, or, only where a member of the whole can be
// longer than `limit`, those of each half in turn. Advances `next` past them. An entry split
// any other way (thousands of members, members of nothing) was not made by a job, and would
// cost the device a download each.
bool split_as_written(std::uint64_t length, const std::vector<TableRow>& rows, std::size_t& next, std::uint64_t limit) {
  if (next >= rows.size()) return false;
  if (rows[next].raw_size == length) {
    ++next;
    return true;
  }
  if (length < 2 || longest_member(length) <= limit) return false;
  const std::uint64_t half = length / 2;
  return split_as_written(half, rows, next, limit) && split_as_written(length - half, rows, next, limit);
}

// The member table read from an entry's head, when it fits the entry's length and `key`.
std::optional<std::vector<TableRow>> read_table(int fd, std::uint64_t file_size, const ChunkKey& key) {
  std::uint8_t head[ENTRY_HEAD];
  if (file_size < ENTRY_HEAD + sizeof(Digest)) return std::nullopt;
  read_fully(fd, 0, head);
  const Digest digest = key.digest();
  if (std::memcmp(head, ENTRY_MAGIC, sizeof ENTRY_MAGIC) != 0 ||
      std::memcmp(head + sizeof ENTRY_MAGIC, digest.data(), digest.size()) != 0) {
    return std::nullopt;
  }
  const std::uint32_t count = load_le32(head + ENTRY_HEAD - 4);
  if (count == 0 || count > MAX_MEMBERS || file_size < ENTRY_HEAD + count * TABLE_ROW + sizeof(Digest)) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> table(count * TABLE_ROW);
  read_fully(fd, ENTRY_HEAD, table);
  std::vector<TableRow> rows(count);
  std::uint64_t raw_total = 0, length_total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    rows[i] = {load_le64(&table[i * TABLE_ROW]), load_le64(&table[i * TABLE_ROW + 8])};
    if (rows[i].raw_size > key.raw_size || rows[i].length > key.member_limit ||
        rows[i].length > longest_member(rows[i].raw_size)) {
      return std::nullopt;
    }
    raw_total += rows[i].raw_size;
    length_total += rows[i].length;
  }
  if (raw_total != key.raw_size || ENTRY_HEAD + table.size() + length_total + sizeof(Digest) != file_size) {
    return std::nullopt;
  }
  // Before any member is read: what an entry may make the job read and inflate stays within
  // what the writer could have made of the chunk.
  std::size_t next = 0;
  if (!split_as_written(key.raw_size, rows, next, key.member_limit) || next != rows.size()) return std::nullopt;
  return rows;
}

// The members of the open entry `fd`, when its table and every member's framing hold, each
// with the current time in its header.
std::optional<std::vector<ChunkMember>> read_members(int fd, std::uint64_t file_size, const ChunkKey& key) {
  const auto rows = read_table(fd, file_size, key);
  if (!rows) return std::nullopt;
  std::vector<ChunkMember> members;
  const std::uint32_t now = member_time_now();
  std::uint64_t offset = ENTRY_HEAD + rows->size() * TABLE_ROW;
  for (const TableRow& row : *rows) {
    ByteBuffer bytes(static_cast<std::size_t>(row.length));
    read_fully(fd, offset, bytes.writable());
    bytes.set_size(bytes.capacity());
    if (!is_gzip_member(bytes.bytes(), row.raw_size)) return std::nullopt;
    stamp_member_time(bytes.writable(), now);
    members.push_back({std::make_unique<MemoryPiece>(std::move(bytes)), row.raw_size});
    offset += row.length;
  }
  return members;
}

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether `name` is one the cache gives its files: a key's digest in hexadecimal, then a
// dot. Anything else in the directory is someone else's and never removed.
bool cache_name(const std::string& name) {
  constexpr std::size_t DIGITS = 2 * sizeof(Digest);
  return name.size() > DIGITS && name[DIGITS] == '.' && std::all_of(name.begin(), name.begin() + DIGITS, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Whether the temporary file `path`, last written `age` ago, belongs to a writer that died.
bool abandoned_part(const std::filesystem::path& path, std::filesystem::file_time_type::duration age) {
  if (age > ABANDONED_AGE) return true;
  if (age < UNLOCKED_PART_AGE) return false;
  const base::UniqueFd fd = base::open_file(path, base::OPEN_READ | base::OPEN_NO_FOLLOW | base::OPEN_NO_BLOCK);
  return fd.valid() && base::try_lock_file(fd.get(), false);
}

struct EntryFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::filesystem::file_time_type used;
};

// The entries of `dir`, least recently used first, and the bytes of temporary files being
// written (each as large as the entry it will be: its writer took the room first); abandoned
// temporary and lock files are removed on the way.
std::vector<EntryFile> list_entries(const std::filesystem::path& dir, std::uint64_t& writing_bytes) {
  std::vector<EntryFile> entries;
  const auto now = std::filesystem::file_time_type::clock::now();
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = base::utf8_of_path(item.path().filename());
    if (!cache_name(name)) continue;
    const bool entry = ends_with(name, ENTRY_SUFFIX), part = ends_with(name, PART_SUFFIX);
    if (!entry && !part && !ends_with(name, LOCK_SUFFIX)) continue;
    const auto used = item.last_write_time(error);
    const auto size = item.file_size(error);
    if (error) continue;  // gone meanwhile
    const bool lock = !entry && !part;
    if ((part && abandoned_part(item.path(), now - used)) || (lock && now - used > ABANDONED_AGE)) {
      std::filesystem::remove(item.path(), error);
    } else if (entry) {
      entries.push_back({item.path(), size, used});
    } else {
      writing_bytes += size;
    }
  }
  std::sort(entries.begin(), entries.end(), [](const EntryFile& a, const EntryFile& b) { return a.used < b.used; });
  return entries;
}

std::uint64_t free_bytes(const std::filesystem::path& dir) {
  std::error_code error;
  const std::filesystem::space_info space = std::filesystem::space(dir, error);
  return error ? 0 : space.available;
}

std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  // Appended to, not prefixed: GCC 12 warns (-Wrestrict, falsely) about "text" + a temporary.
  std::string suffix = ".";
  suffix.append(std::to_string(base::process_id())).append(".").append(std::to_string(counter.fetch_add(1)));
  return suffix + PART_SUFFIX;
}

// The directory `dir`, locked against other jobs' making room, within what is left of the
// job's patience (less the time waited, on return); nothing when it cannot be opened or
// another job holds it that long. Let go when the result goes.
base::UniqueFd lock_directory(const std::filesystem::path& dir) {
  std::lock_guard waiting(room_patience_mutex);  // the job's series store one at a time
  base::UniqueFd fd = base::open_directory_lock(dir);
  const auto began = std::chrono::steady_clock::now();
  const auto deadline = began + room_patience;
  bool held = fd.valid();
  while (held && !base::try_lock_file(fd.get(), true)) {
    held = errno == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline;
    if (held) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  room_patience -= std::min(room_patience, waited);
  return held ? std::move(fd) : base::UniqueFd();
}

// The temporary file an entry is written into before it is renamed into place, locked while
// it lives so that other jobs tell it from a dead writer's; removed when the object goes
// unless it was renamed.
class PartFile {
 public:
  explicit PartFile(const std::filesystem::path& entry)
      : path_(std::filesystem::path(entry) += unique_suffix()),
        fd_(base::open_file(path_,
                            base::OPEN_WRITE | base::OPEN_CREATE | base::OPEN_EXCLUSIVE | base::OPEN_NO_FOLLOW)) {
    if (!fd_.valid() || !base::try_lock_file(fd_.get(), true)) {
      const int error = errno;
      remove();
      throw std::system_error(error, std::generic_category(), "cache create");
    }
  }
  ~PartFile() { remove(); }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  int fd() const { return fd_.get(); }

  // Takes the disk's room for `bytes` now, so that every job that counts the cache's room
  // afterwards counts this entry whole, however little of it is written yet.
  void reserve(std::uint64_t bytes) {
    const int error = base::reserve_file(fd_.get(), bytes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "cache reserve");
  }

  void rename_to(const std::filesystem::path& entry) {
    fd_.close();
    if (const int error = base::replace_file(path_, entry); error != 0) {
      throw std::system_error(error, std::generic_category(), "cache rename");
    }
    renamed_ = true;
  }

 private:
  void remove() noexcept {
    if (renamed_) return;
    std::error_code error;
    std::filesystem::remove(path_, error);
  }

  std::filesystem::path path_;
  base::UniqueFd fd_;
  bool renamed_ = false;
};

}  // namespace

Digest ChunkKey::digest() const {
  std::string text = "orvek gzip chunk\n" + base::to_hex(content) + "\n" + std::to_string(raw_size) + "\n" +
                     std::to_string(level) + "\n" + std::to_string(member_limit) + "\n" + std::to_string(threads) +
                     "\n" + engine + "\n" + program + "\n";
  return sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

CacheLimits default_cache_limits(const std::filesystem::path& dir) {
  std::error_code error;
  const std::filesystem::space_info space = std::filesystem::space(dir, error);
  if (error) return {};
  const std::uint64_t total = space.capacity;
  return {std::min(MAX_CACHE_BYTES, total / 4), std::min(MAX_KEEP_FREE, total / 16)};
}

ChunkLock::ChunkLock(base::UniqueFd fd, std::filesystem::path path, bool contended)
    : fd_(std::move(fd)), path_(std::move(path)), contended_(contended) {}

ChunkLock::~ChunkLock() { release(); }

ChunkLock& ChunkLock::operator=(ChunkLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    contended_ = other.contended_;
  }
  return *this;
}

void ChunkLock::release() {
  if (!fd_.valid()) return;
  // Removed while still held, when the name is still this file's (a waiter that got the lock
  // of a file already removed leaves the name to whoever made it anew): a process that opened
  // it meanwhile gets the lock of a file no one else will open, and finds the entry made. At
  // worst two processes compress one chunk.
  base::remove_if_same_file(fd_.get(), path_);
  fd_.reset();
}

std::optional<ChunkCache> ChunkCache::open(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (!std::filesystem::is_directory(dir, error)) return std::nullopt;
  return ChunkCache(dir, default_cache_limits(dir));
}

ChunkCache::ChunkCache(std::filesystem::path dir, CacheLimits limits) : dir_(std::move(dir)), limits_(limits) {}

std::filesystem::path ChunkCache::entry_path(const ChunkKey& key) const {
  return dir_ / (base::to_hex(key.digest()) + ENTRY_SUFFIX);
}

std::optional<CachedEntry> ChunkCache::load(const ChunkKey& key) const {
  const std::filesystem::path path = entry_path(key);
  try {
    // Not blocking: a FIFO or a device put in an entry's place must not hold the job. Not
    // through a link: marking the entry used would touch whatever file it points to.
    base::UniqueFd fd =
        base::open_file(path, base::OPEN_READ | base::OPEN_NO_BLOCK | base::OPEN_NO_FOLLOW | base::OPEN_TOUCHABLE);
    base::FileInfo info;
    if (!fd.valid() || base::describe_file(fd.get(), info) != 0 || info.kind != base::FileKind::regular) {
      return std::nullopt;
    }
    auto members = read_members(fd.get(), info.stamp.size, key);
    if (!members) return std::nullopt;
    return CachedEntry(std::move(fd), std::move(*members));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<ChunkMember>> ChunkCache::find(const ChunkKey& key, ChunkBytes& chunk) const {
  auto entry = load(key);
  if (!entry || !entry->holds(chunk)) return std::nullopt;
  return std::move(entry->members());
}

CachedEntry::CachedEntry(base::UniqueFd fd, std::vector<ChunkMember> members)
    : fd_(std::move(fd)), members_(std::move(members)) {
  for (const ChunkMember& member : members_) held_.push_back({member.data->buffers().front().bytes(), member.raw_size});
}

bool CachedEntry::holds(ChunkBytes& chunk) {
  try {
    MemberInflater inflater(chunk);
    for (const HeldMember& member : held_) {
      if (!inflater.add(member.bytes, member.raw_size)) return false;
    }
    if (!inflater.whole()) return false;
  } catch (const std::exception&) {
    return false;
  }
  // The least recently used go first. Through the descriptor: the name may be a link by now.
  base::touch_file(fd_.get());
  return true;
}

ChunkLock ChunkCache::lock(const ChunkKey& key, std::stop_token stop, std::chrono::milliseconds patience) const {
  std::filesystem::path path = dir_ / (base::to_hex(key.digest()) + LOCK_SUFFIX);
  // Not through a link: a link put in the lock's place would have the job make or open a
  // file elsewhere, for writing.
  base::UniqueFd fd = base::open_file(path, base::OPEN_READ_WRITE | base::OPEN_CREATE | base::OPEN_NO_BLOCK |
                                                base::OPEN_NO_FOLLOW | base::OPEN_REMOVABLE);
  base::FileInfo info;
  if (!fd.valid() || base::describe_file(fd.get(), info) != 0 || info.kind != base::FileKind::regular) return {};
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::milliseconds(2);
  for (bool contended = false;; contended = true) {
    if (base::try_lock_file(fd.get(), true)) return ChunkLock(std::move(fd), std::move(path), contended);
    if (errno != EWOULDBLOCK) break;
    if (stop.stop_requested()) throw CompressionStopped();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    // Short pauses: a job that learns late that the entry is made starts its download late.
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
  return {};
}

// One job at a time makes room for its entry and takes it on the disk at once, so that the
// others count that entry whole however little of it is written yet, and jobs storing at once
// stay within the limits together.
bool ChunkCache::store(const ChunkKey& key, const std::vector<ChunkMember>& members) const {
  std::uint64_t bytes = ENTRY_HEAD + members.size() * TABLE_ROW + sizeof(Digest);
  for (const ChunkMember& member : members) bytes += member.data->size();
  if (members.empty() || members.size() > MAX_MEMBERS || bytes > limits_.max_bytes) return false;
  try {
    PartFile part(entry_path(key));
    {
      const base::UniqueFd room = lock_directory(dir_);
      if (!room.valid()) return false;
      if (!make_room(bytes)) return false;
      part.reserve(bytes);
    }
    write_entry(part.fd(), key, members);
    // Renamed under the lock too: a directory listing that a rename overlaps may see neither
    // name, and the job counting room would then miss this entry and overfill the cache.
    const base::UniqueFd room = lock_directory(dir_);
    if (!room.valid()) return false;
    part.rename_to(entry_path(key));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ChunkCache::make_room(std::uint64_t entry_bytes) const {
  std::uint64_t used = 0;
  std::vector<EntryFile> entries = list_entries(dir_, used);
  for (const EntryFile& entry : entries) used += entry.size;
  std::uint64_t available = free_bytes(dir_);
  auto fits = [&] { return used + entry_bytes <= limits_.max_bytes && available >= entry_bytes + limits_.keep_free; };
  for (const EntryFile& entry : entries) {
    if (fits()) break;
    std::error_code error;
    if (std::filesystem::remove(entry.path, error)) {
      used -= entry.size;
      available += entry.size;
    }
  }
  return fits();
}

void ChunkCache::write_entry(int fd, const ChunkKey& key, const std::vector<ChunkMember>& members) const {
  Sha256 hash;
  std::vector<std::uint8_t> head(ENTRY_HEAD + members.size() * TABLE_ROW);
  const Digest digest = key.digest();
  std::memcpy(head.data(), ENTRY_MAGIC, sizeof ENTRY_MAGIC);
  std::memcpy(head.data() + sizeof ENTRY_MAGIC, digest.data(), digest.size());
  store_le(head.data() + ENTRY_HEAD - 4, members.size(), 4);
  for (std::size_t i = 0; i < members.size(); ++i) {
    store_le(&head[ENTRY_HEAD + i * TABLE_ROW], members[i].raw_size, 8);
    store_le(&head[ENTRY_HEAD + i * TABLE_ROW + 8], members[i].data->size(), 8);
  }
  hash.update(head);
  write_fully(fd, head);
  for (const ChunkMember& member : members) {
    for (const ByteBuffer& buffer : member.data->buffers()) {
      hash.update(buffer.bytes());
      write_fully(fd, buffer.bytes());
    }
  }
  write_fully(fd, hash.finish());
}

}  // namespace orvek::image
