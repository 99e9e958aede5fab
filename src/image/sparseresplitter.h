// Cuts an image that is already in Android sparse format into sparse images that each fit
// the device's download buffer. Sent as raw bytes, such an image would land in the partition
// as its own container; cut by its chunks instead, every piece describes the whole partition
// (the blocks of the other pieces as don't-care) and the device writes each piece's blocks
// at their own place, as with the pieces of a raw image.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>

#include "image/piece.h"
#include "image/sparseimage.h"

namespace orvek::image {

// The smallest piece limit that always makes progress: the file header, a leading and a
// trailing don't-care chunk, and one block of raw data or one fill chunk.
std::uint64_t min_resplit_piece_bytes(const SparseHeader& header);

// The series of pieces of `image`, in block order, each a sparse image (format 1.0, the
// image's block size and total blocks) of at most `max_piece_bytes` bytes. Raw chunks are
// cut at block boundaries where a piece ends; fill and don't-care chunks go whole (adjacent
// ones of the same kind may be joined); CRC32 chunks are dropped, since a checksum of the
// whole image cannot hold for a piece that carries part of it. A piece's raw byte count is
// the blocks it covers times the block size, so the counts add up to the expanded size.
// The raw data stays in the image file: a piece reads it when it is read, so the file must
// not change until the pieces have been sent, and a piece holds in memory only its headers.
// Each call of next() prints the piece's report line on `out`. next() throws
// SparseImageError or std::runtime_error when the file changed since it was checked or
// cannot be read. Throws std::invalid_argument when `max_piece_bytes` is below
// min_resplit_piece_bytes.
std::unique_ptr<PieceSeries> resplit_sparse_image(const SparseImage& image, std::uint64_t max_piece_bytes,
                                                  std::ostream& out);

}  // namespace orvek::image
