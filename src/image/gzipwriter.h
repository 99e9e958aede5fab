// The multi-threaded gzip writer: compresses bytes into gzip members (RFC 1952) that carry
// an "IG" extra field with the member's own size.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "image/imagefile.h"
#include "image/memorypiece.h"

namespace orvek::image {

inline constexpr int DEFAULT_COMPRESS_THREADS = 8;
inline constexpr std::uint64_t DEFAULT_COMPRESS_BLOCK_SIZE = 100000000;
inline constexpr int MIN_GZIP_LEVEL = -1;  // the compressor's default level (6)
inline constexpr int MAX_GZIP_LEVEL = 9;

// The threads a chunk is compressed on: one per core this process may run on (its affinity:
// a job pinned to some cores, by taskset or a container, must not run more threads than
// those), at most DEFAULT_COMPRESS_THREADS.
int usable_compress_threads();

// Thrown by `compress` when its stop token asked it to stop before it finished.
class CompressionStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "compression stopped"; }
};

// Who compresses at `level` (-1 to 9): the names and versions of the deflate libraries and
// the levels of their own that `compress` runs them at, e.g. "isa-l 2.30.0 levels 2 to 3,
// libdeflate 1.14 level 1, zlib 1.2.13 level 2". The text changes with any library, its
// version or the way a level is mapped onto them, so compressed bytes kept for later are
// keyed on it. Throws std::invalid_argument for a level outside -1..9.
std::string deflate_engine_identity(int level);

// Returns the gzip stream of `data`, positioned at its first byte: one member for every
// `blocksize` bytes (so one member when the data is no longer than `blocksize`). Each
// member: 1F 8B 08, FLG 04 (FEXTRA only), MTIME now, XFL 2, OS 255, XLEN 8, "IG", LEN 4,
// the member's size (20 + n + 8), n bytes of one raw deflate stream, CRC-32, ISIZE.
// The deflate work of a member is spread over up to `thread` threads (the caller's among
// them): each compresses a run of the data on its own and the runs are joined into the
// member's one stream. Data of up to 1 MiB, or one thread, gives exactly the deflate
// stream of a single compression call.
// Throws std::invalid_argument for a level outside -1..9 or a `blocksize` of 0,
// std::bad_alloc when memory runs out, CompressionStopped when `stop` was requested.
std::unique_ptr<MemoryPiece> compress(std::span<const std::uint8_t> data, int compresslevel = 2,
                                      int thread = DEFAULT_COMPRESS_THREADS,
                                      std::uint64_t blocksize = DEFAULT_COMPRESS_BLOCK_SIZE, std::stop_token stop = {});

// As `compress`, with the data the `length` bytes of the regular file `file` at `offset`: each
// thread reads the runs it compresses into a buffer of its own (holes of the file are zeros
// without a read), checked against the file as it was opened, so that the data is never held
// whole. The members are those `compress` makes of the same bytes. Throws as `compress`, and
// ImageChangedError when the file changed since it was opened or is shorter than the range,
// std::runtime_error when it cannot be read.
std::unique_ptr<MemoryPiece> compress_file_range(const ImageFile& file, std::uint64_t offset, std::uint64_t length,
                                                 int compresslevel, int thread, std::uint64_t blocksize,
                                                 std::stop_token stop = {});

// Whether `member` is framed as `compress` frames a member of `raw_size` bytes of data: the
// fixed header fields, its own size field and ISIZE agree. The deflate data and the CRC are
// not read.
bool is_gzip_member(std::span<const std::uint8_t> member, std::uint64_t raw_size);

// The time a member made now carries in its MTIME field.
std::uint32_t member_time_now();

// Writes `seconds` into the MTIME field of the member that starts `member`.
// Throws std::length_error when `member` is shorter than a member's header.
void stamp_member_time(std::span<std::uint8_t> member, std::uint32_t seconds);

}  // namespace orvek::image
