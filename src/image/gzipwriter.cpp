/*
 * Turns bytes from memory or from a range of an image file into gzip members, spreading the
 * deflate work over threads. The data is first cut into runs, with a mark on the run that closes a
 * member. Threads then claim runs by a shared index, and each run keeps its own deflate output and
 * CRC. Once the threads have joined, the caller's thread alone walks the runs in order, merges
 * their CRCs and puts a header and trailer around the outputs. The first failure in any thread
 * ends the whole call, so no partial result is returned.
 */
#include "image/gzipwriter.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/sizes.h"
#include "base/system.h"
#include "image/deflateengine.h"
#include "image/littleendian.h"

namespace orvek::image {

namespace {

// A member is cut only as far as each of its runs still gets at least this much data.
constexpr std::size_t MIN_SEGMENT = base::MIB;
// Enough runs per thread that a slow one does not leave the others idle for long, few
// enough that the restarted dictionaries cost next to nothing in size.
constexpr std::size_t SEGMENTS_PER_THREAD = 8;
// The 10 fixed bytes of a gzip header, 2 for the length of the extra field and 8 for that field: 4
// of subfield head and 4 of member size.
constexpr std::size_t MEMBER_HEADER_SIZE = 20;
constexpr std::size_t MEMBER_TRAILER_SIZE = 8;
constexpr int COMPRESSOR_DEFAULT_LEVEL = 6;
constexpr std::size_t MEMBER_TIME_OFFSET = 4;
constexpr std::size_t MEMBER_SIZE_OFFSET = 16;
// The header bytes of every member but MTIME and the member's size.
constexpr std::uint8_t MEMBER_FIXED_HEAD[] = {0x1F, 0x8B, 0x08, 0x04};
// These go in at byte 8, straight after MTIME, and end where the member size begins at byte 16.
constexpr std::uint8_t MEMBER_FIXED_FIELDS[] = {0x02, 0xFF, 0x08, 0x00, 0x49, 0x47, 0x04, 0x00};

// Where the data to compress comes from: memory, or a file that each thread reads the runs
// it compresses from.
class DataSource {
 public:
  virtual ~DataSource() = default;
  virtual std::uint64_t size() const = 0;
  // The `length` bytes at `offset`, in place or read into `scratch` (made larger as needed).
  virtual std::span<const std::uint8_t> bytes(std::uint64_t offset, std::size_t length, ByteBuffer& scratch) const = 0;
};

// Hands out views of the caller's memory and leaves the scratch buffer alone, so that memory must
// stay in place until the compression returns.
class MemorySource final : public DataSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  std::span<const std::uint8_t> bytes(std::uint64_t offset, std::size_t length, ByteBuffer&) const override {
    return data_.subspan(static_cast<std::size_t>(offset), length);
  }

 private:
  std::span<const std::uint8_t> data_;
};

// Holes of the file are zeros without a read; the rest is read and checked against the file
// as it was opened.
class FileSource final : public DataSource {
 public:
  FileSource(const ImageFile& file, std::uint64_t offset, std::uint64_t length)
      : file_(file), offset_(offset), length_(length) {}
  std::uint64_t size() const override { return length_; }

  // Fills the buffer by alternating between holes and data runs. With start 1000, length 100 and a
  // data run from 1040 to 2000, `data_from` is 40 and `data_to` is 100: 40 zeros are written, then
  // 60 bytes are read. The returned span points into `scratch` and holds only until the next call
  // with the same buffer.
  std::span<const std::uint8_t> bytes(std::uint64_t offset, std::size_t length, ByteBuffer& scratch) const override {
    // A larger buffer replaces the old one without a copy, as the earlier run's bytes are no
    // longer needed.
    if (scratch.capacity() < length) scratch = ByteBuffer(length);
    const std::span<std::uint8_t> out = scratch.writable().first(length);
    const std::uint64_t start = offset_ + offset;
    for (std::size_t at = 0; at < length;) {
      const ImageFile::DataRun data = file_.data_run_from(start + at);
      // Clamps before subtracting, so a run that starts before the current position or ends past
      // the range cannot wrap around or lead outside the buffer.
      const auto within = [&](std::uint64_t position) {
        return static_cast<std::size_t>(std::clamp<std::uint64_t>(position, start + at, start + length) - start);
      };
      const std::size_t data_from = within(data.start);
      const std::size_t data_to = std::max(within(data.end), data_from);
      if (data_to == at) {  // past the end of the file as it was opened: a short read tells
        file_.read_unchanged(start + at, out.subspan(at));
        break;
      }
      std::memset(out.data() + at, 0, data_from - at);
      if (data_to > data_from) file_.read_unchanged(start + data_from, out.subspan(data_from, data_to - data_from));
      at = data_from == length ? length : data_to;
    }
    // Holes were filled without touching the file, so this check covers them as well as the reads.
    file_.check_unchanged();
    return out;
  }

 private:
  // Borrowed, and used by several threads at once; it must outlive the compression.
  const ImageFile& file_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

// What a compressing thread works with: the compressor and the buffer that its runs are read
// into. Kept for the next member: the compressor holds a few hundred kilobytes of tables, the
// buffer a run's size, and new memory costs a page fault for every 4 KiB it is first written
// to.
struct Workbench {
  explicit Workbench(int level) : engine(level) {}
  DeflateEngine engine;
  ByteBuffer input;
};

// Hands each workbench to one thread at a time, so only the list needs the lock and not the
// compressor itself.
class WorkbenchPool {
 public:
  std::unique_ptr<Workbench> take(int level) {
    {
      std::lock_guard lock(mutex_);
      const auto kept =
          std::find_if(kept_.begin(), kept_.end(), [&](const auto& w) { return w->engine.level() == level; });
      if (kept != kept_.end()) {
        auto workbench = std::move(*kept);
        kept_.erase(kept);
        return workbench;
      }
    }
    // Made outside the lock, so that other threads need not wait while the tables are allocated.
    return std::make_unique<Workbench>(level);
  }

  void give(std::unique_ptr<Workbench> workbench) {
    std::lock_guard lock(mutex_);
    // With the pool full, the workbench is simply freed on return.
    if (kept_.size() < KEPT) kept_.push_back(std::move(workbench));
  }

 private:
  static constexpr std::size_t KEPT = DEFAULT_COMPRESS_THREADS;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Workbench>> kept_;
};

// Never destroyed, as the workbench of a thread still running at exit may come back to it.
WorkbenchPool& workbench_pool() {
  static WorkbenchPool* const pool = new WorkbenchPool;
  return *pool;
}

struct Segment {
  std::uint64_t offset = 0;  // in the data
  std::size_t length = 0;
  bool ends_member = false;
  ByteBuffer out;
  std::uint32_t crc = 0;
};

// Outputs are later joined byte for byte, so a run that does not end its member has to leave the
// stream open at a byte boundary; `ends_member` tells the engine which case it is. The CRC is
// taken over the raw data and starts from 0 for each run, as merging them later requires.
void deflate_segment(Workbench& workbench, const DataSource& source, Segment& segment) {
  const std::span<const std::uint8_t> data = source.bytes(segment.offset, segment.length, workbench.input);
  const std::size_t length = workbench.engine.deflate(data, segment.ends_member, segment.out);
  segment.out.set_size(length);
  segment.crc = libdeflate_crc32(0, data.data(), data.size());
}

// Runs the segments on `threads` threads, the caller's included.
class SegmentRunner {
 public:
  SegmentRunner(std::vector<Segment>& segments, const DataSource& source, int level, std::stop_token stop)
      : segments_(segments), source_(source), level_(level), stop_(std::move(stop)) {}

  void run(std::size_t threads) {
    {
      // Leaving this block joins the helpers, so `failure_` can then be read without its mutex and
      // the segments are no longer written to.
      std::vector<std::jthread> helpers;
      for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back([this] { work(); });
      work();
    }
    // A failure takes precedence over a stop. A stop requested after the last segment was done
    // still throws, and the finished output is dropped.
    if (failure_) std::rethrow_exception(failure_);
    if (stop_.stop_requested()) throw CompressionStopped();
  }

 private:
  void work() {
    try {
      std::unique_ptr<Workbench> workbench = workbench_pool().take(level_);
      for (;;) {
        if (stop_.stop_requested() || failed_.load()) break;
        // Each index goes to exactly one thread, which is why segments are written without a lock.
        // The counter may run past the end, by at most one per thread.
        const std::size_t index = next_.fetch_add(1);
        if (index >= segments_.size()) break;
        deflate_segment(*workbench, source_, segments_[index]);
      }
      // Reached only without an exception: a workbench whose run failed is destroyed instead of
      // going back to the pool.
      workbench_pool().give(std::move(workbench));
    } catch (...) {
      std::lock_guard lock(failure_mutex_);
      if (!failure_) failure_ = std::current_exception();
      // Other threads see this before their next segment; one already being compressed is finished
      // first.
      failed_ = true;
    }
  }

  std::vector<Segment>& segments_;
  const DataSource& source_;
  int level_;
  std::stop_token stop_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex failure_mutex_;
  std::exception_ptr failure_;
};

// With 8 threads, 3 MiB gives min(64, 3) = 3 runs, and 100000000 bytes give min(64, 95) = 64.
std::size_t segments_for(std::uint64_t length, std::size_t threads) {
  if (threads <= 1 || length < 2 * MIN_SEGMENT) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(threads * SEGMENTS_PER_THREAD, length / MIN_SEGMENT));
}

std::vector<Segment> cut_into_segments(std::uint64_t size, std::uint64_t blocksize, std::size_t threads) {
  std::vector<Segment> segments;
  std::uint64_t member_start = 0;
  // The body runs once even for empty data, which therefore still gives one member, made of a
  // single run of length 0.
  do {
    const std::uint64_t member_length = std::min<std::uint64_t>(blocksize, size - member_start);
    const std::size_t count = segments_for(member_length, threads);
    for (std::size_t i = 0; i < count; ++i) {
      // Multiplying before dividing makes neighbouring runs meet exactly and spreads the
      // remainder: 3145729 bytes in 3 runs are cut at 0, 1048576, 2097152 and 3145729.
      const std::uint64_t from = member_start + member_length * i / count;
      const std::uint64_t to = member_start + member_length * (i + 1) / count;
      segments.push_back({from, static_cast<std::size_t>(to - from), i + 1 == count, {}, 0});
    }
    member_start += member_length;
  } while (member_start < size);
  return segments;
}

// Writes the lowest byte first on any host: 0x12345678 becomes 78 56 34 12.
void put_le32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The size field has 32 bits, so a larger member is refused rather than given a truncated size
// that would mislead a reader.
ByteBuffer member_header(std::uint64_t member_size) {
  if (member_size > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("gzip member of " + std::to_string(member_size) + " bytes does not fit its size field");
  }
  ByteBuffer header(MEMBER_HEADER_SIZE);
  std::uint8_t* h = header.writable().data();
  std::copy(std::begin(MEMBER_FIXED_HEAD), std::end(MEMBER_FIXED_HEAD), h);
  std::copy(std::begin(MEMBER_FIXED_FIELDS), std::end(MEMBER_FIXED_FIELDS), h + MEMBER_TIME_OFFSET + 4);
  put_le32(h + MEMBER_TIME_OFFSET, member_time_now());
  put_le32(h + MEMBER_SIZE_OFFSET, static_cast<std::uint32_t>(member_size));
  header.set_size(MEMBER_HEADER_SIZE);
  return header;
}

ByteBuffer member_trailer(std::uint32_t crc, std::uint64_t length) {
  ByteBuffer trailer(MEMBER_TRAILER_SIZE);
  put_le32(trailer.writable().data(), crc);
  // ISIZE is the raw length modulo 2^32, so the cast is intended: 5368709120 bytes are stored as
  // 1073741824.
  put_le32(trailer.writable().data() + 4, static_cast<std::uint32_t>(length));
  trailer.set_size(MEMBER_TRAILER_SIZE);
  return trailer;
}

// Adds the members made of `segments` to `piece`.
void assemble_members(std::vector<Segment>& segments, MemoryPiece& piece) {
  for (std::size_t first = 0; first < segments.size();) {
    std::size_t last = first;
    while (!segments[last].ends_member) ++last;
    std::uint64_t deflate_size = 0, length = 0;
    std::uint32_t crc = 0;
    for (std::size_t i = first; i <= last; ++i) {
      deflate_size += segments[i].out.size();
      // Merges the checksums from the length of the following run alone, so the data is not read a
      // second time.
      crc = i == first ? segments[i].crc
                       : static_cast<std::uint32_t>(
                             crc32_combine(crc, segments[i].crc, static_cast<z_off_t>(segments[i].length)));
      length += segments[i].length;
    }
    piece.append(member_header(MEMBER_HEADER_SIZE + deflate_size + MEMBER_TRAILER_SIZE));
    for (std::size_t i = first; i <= last; ++i) piece.append(std::move(segments[i].out));
    piece.append(member_trailer(crc, length));
    first = last + 1;
  }
}

void check_level(int level) {
  if (level < MIN_GZIP_LEVEL || level > MAX_GZIP_LEVEL) {
    throw std::invalid_argument("gzip level " + std::to_string(level) + " is not supported (-1 to 9)");
  }
}

}  // namespace

std::string deflate_engine_identity(int level) {
  check_level(level);
  // Maps -1 just as the compression does, so -1 and 6 give the same identity.
  return DeflateEngine::identity(level == -1 ? COMPRESSOR_DEFAULT_LEVEL : level);
}

namespace {

// Arguments are checked before any thread starts. The source is used only until the threads have
// joined, so callers may pass a temporary.
std::unique_ptr<MemoryPiece> compress_source(const DataSource& source, int compresslevel, int thread,
                                             std::uint64_t blocksize, std::stop_token stop) {
  check_level(compresslevel);
  if (blocksize == 0) throw std::invalid_argument("gzip block size must not be 0");
  const int level = compresslevel == -1 ? COMPRESSOR_DEFAULT_LEVEL : compresslevel;
  const std::size_t threads = static_cast<std::size_t>(std::max(thread, 1));
  std::vector<Segment> segments = cut_into_segments(source.size(), blocksize, threads);
  SegmentRunner(segments, source, level, std::move(stop)).run(std::min(threads, segments.size()));
  auto piece = std::make_unique<MemoryPiece>();
  assemble_members(segments, *piece);
  return piece;
}

}  // namespace

std::unique_ptr<MemoryPiece> compress(std::span<const std::uint8_t> data, int compresslevel, int thread,
                                      std::uint64_t blocksize, std::stop_token stop) {
  return compress_source(MemorySource(data), compresslevel, thread, blocksize, std::move(stop));
}

std::unique_ptr<MemoryPiece> compress_file_range(const ImageFile& file, std::uint64_t offset, std::uint64_t length,
                                                 int compresslevel, int thread, std::uint64_t blocksize,
                                                 std::stop_token stop) {
  return compress_source(FileSource(file, offset, length), compresslevel, thread, blocksize, std::move(stop));
}

// The length check comes first because it keeps the field reads below inside the span. MTIME is
// left out of the comparison, since it differs between members of the same data, and `raw_size` is
// compared modulo 2^32, as it is stored.
bool is_gzip_member(std::span<const std::uint8_t> member, std::uint64_t raw_size) {
  if (member.size() < MEMBER_HEADER_SIZE + MEMBER_TRAILER_SIZE) return false;
  const std::uint8_t* h = member.data();
  return std::equal(std::begin(MEMBER_FIXED_HEAD), std::end(MEMBER_FIXED_HEAD), h) &&
         std::equal(std::begin(MEMBER_FIXED_FIELDS), std::end(MEMBER_FIXED_FIELDS), h + MEMBER_TIME_OFFSET + 4) &&
         load_le32(h + MEMBER_SIZE_OFFSET) == member.size() &&
         load_le32(h + member.size() - 4) == static_cast<std::uint32_t>(raw_size);
}

// 2 usable cores give 2 threads, 64 give 8, and a count below 1 still gives 1.
int usable_compress_threads() { return std::clamp(base::usable_cores(), 1, DEFAULT_COMPRESS_THREADS); }

std::uint32_t member_time_now() { return static_cast<std::uint32_t>(std::time(nullptr)); }

// The CRC covers only the uncompressed data, so the time can be changed in place without
// recomputing anything. Only the length is checked here, not the framing.
void stamp_member_time(std::span<std::uint8_t> member, std::uint32_t seconds) {
  if (member.size() < MEMBER_HEADER_SIZE) throw std::length_error("not a gzip member header");
  put_le32(member.data() + MEMBER_TIME_OFFSET, seconds);
}

}  // namespace orvek::image
