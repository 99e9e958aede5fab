// The gzip chunk pipeline: a producer thread reads an image in chunks of the device's
// buffer size and compresses each into one gzip member while the caller sends the
// previous one; at most three finished chunks wait between them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>

#include "image/compressqueue.h"
#include "image/piece.h"

namespace orvek::image {

inline constexpr std::uint64_t DEFAULT_GZIP_CHUNK_SIZE = 134217728;
inline constexpr int DEFAULT_GZIP_LEVEL = 2;

// The series of compressed chunks of `zip_file_path`: each piece is one gzip member of the
// next `block_size` bytes (at level 0 those bytes unchanged), its raw size the bytes it
// holds. No piece is longer than `block_size`: a chunk whose member would be (data that
// does not compress) comes as the members of its halves instead, halved again as long as
// needed, in order, each a piece with its own raw size, compressed at `gzip_level`. With
// `cache_dir` given (and a level other than 0), each chunk's members come from the cache
// shared by the host's jobs in that directory when it holds them, and are kept there when
// they had to be made (image/chunkcache.h); the pieces and lines are the same either way,
// but for the time in each member. The first member of a chunk taken from the cache comes
// under a check (Piece::check) while the producer shows that the entry holds the chunk; when
// it fails (an entry damaged or forged), the chunk's members made afresh follow, and the
// lines have one "gzip cache:" count more. The producer starts at the first next(); an empty
// file gives no piece. next() throws the producer's failure (the file cannot be opened or
// read, ImageChangedError when a regular file changed after it was opened, a level outside
// -1..9, memory, a buffer too small for any member), after which the series has ended.
// Dropping the series stops its producer, waits for it and frees the chunks it still held.
// Lines go to `out` from the producer thread, one write each. Throws std::invalid_argument
// for a `block_size` of 0.
std::unique_ptr<PieceSeries> split_flash_zip_to_gzip(const std::filesystem::path& zip_file_path,
                                                     std::uint64_t block_size, int gzip_level, std::ostream& out,
                                                     std::optional<std::filesystem::path> cache_dir = std::nullopt);

// The producer: prints "use gzip level: N", then puts one item per chunk (or per part of
// a chunk that had to be halved to fit `chunk_size`; a chunk from the cache as above) into
// `compress_data_queue` (printing "gzip cache:  N" after each) and ends with the end item,
// or with a failure item (also when `chunk_size` cannot hold a member of even one byte).
// Returns early, putting nothing more, once `stop` is requested. `cache_dir` as for
// split_flash_zip_to_gzip.
void split_file_to_gzip_bytesio(const std::filesystem::path& file_path, std::uint64_t chunk_size, int use_gzip_level,
                                CompressDataQueue& compress_data_queue, std::stop_token stop, std::ostream& out,
                                const std::optional<std::filesystem::path>& cache_dir = std::nullopt);

}  // namespace orvek::image
