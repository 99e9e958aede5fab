// Cuts a raw partition image into Android sparse images that each describe the whole
// partition: don't-care for the blocks of the other pieces, the piece's own blocks as raw
// or fill chunks. Each piece can be flashed on its own, in order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "image/piece.h"

namespace orvek::image {

// The series of pieces of `source_img`, each at most `split_block` MiB plus 39 bytes
// (0: one piece of the whole image) and, when `max_piece_bytes` is not 0, never more than
// that many bytes: a piece ends early where its next block could take it past the bound.
// `dest_img` is not used. Nothing is read before the
// first call of next(); each call builds one piece and prints its report line on `out`.
// The raw blocks of a regular file stay in the file: a piece reads them when it is read.
// Every read of a regular file is checked against the file as it was opened, so a file
// that changes before its last piece has been read fails the series or the piece's read
// with ImageChangedError instead of mixing two versions of the image.
// Pieces that would receive no block are not made: an empty image gives no piece.
// next() throws ImageChangedError as above, std::runtime_error when the image cannot be
// opened or read, or when its size is not a multiple of 4096 (at the piece that reaches its
// end); the series has then ended. Throws std::invalid_argument for a negative `split_block`
// and for a `max_piece_bytes` below MIN_SPARSE_PIECE_BYTES (naming the image).
std::unique_ptr<PieceSeries> sparseImgFile(const std::filesystem::path& source_img, const std::string& dest_img,
                                           int split_block, std::ostream& out, std::ostream& err,
                                           std::uint64_t max_piece_bytes = 0);

// The largest a piece can grow by one more block and its end: an open fill chunk closed
// (16 bytes), a raw chunk's header (12) and its block (4096), the trailing don't-care (12).
inline constexpr std::uint64_t SPARSE_PIECE_BLOCK_GROWTH = 16 + 12 + 4096 + 12;
// The smallest piece of one block: the file header (28), a leading don't-care (12), one raw
// block under its header (12 + 4096) and a trailing don't-care (12).
inline constexpr std::uint64_t MIN_SPARSE_PIECE_BYTES = 28 + 12 + 12 + 4096 + 12;

}  // namespace orvek::image
