// A piece of an image on its way to the device: a readable stream of known length,
// read from its first byte to its last by the download, then released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "image/piececheck.h"

namespace orvek::image {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Total number of bytes the stream yields.
  virtual std::uint64_t size() const = 0;

  // Copies up to out.size() of the next bytes into `out` and returns how many it copied;
  // 0 only at the end of the stream. Throws std::runtime_error when the bytes cannot be read.
  virtual std::size_t read(std::span<std::uint8_t> out) = 0;

  // The next `length` bytes in place, without a copy, when the stream holds them in one run
  // of memory; the position then moves past them and the bytes stay valid until the next
  // read or view. Nothing when they are not held so (or fewer than `length` are left): the
  // position is unchanged and the caller reads them with read(). Throws as read().
  virtual std::optional<std::span<const std::uint8_t>> view(std::size_t /*length*/) { return std::nullopt; }
};

// One piece and the number of bytes of the source image it covers (for progress only). A piece
// with a check may be sent before the check is settled, but written only when it passed; when
// it failed, the series's next pieces hold the same bytes again, made afresh.
struct Piece {
  std::unique_ptr<ByteSource> data;
  std::uint64_t raw_size = 0;
  std::shared_ptr<const PieceCheck> check{};
};

// A series of pieces of one image, in image order, each made only when asked for.
// Dropping the series before its end abandons the rest: nothing of it outlives the object
// except the pieces already handed out, which the caller owns.
class PieceSeries {
 public:
  virtual ~PieceSeries() = default;

  // The next piece, or nothing once the series has ended (and on every call after that).
  // Throws whatever failed while the piece was being made; the series has then ended.
  virtual std::optional<Piece> next() = 0;
};

}  // namespace orvek::image
