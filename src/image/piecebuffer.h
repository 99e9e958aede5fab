// The bytes of one piece, written once from start to end and then read as a ByteSource.
// Bytes written by value live in memory; runs taken from the image file are kept as
// references and read from the file only when the piece is read, so a piece of raw blocks
// costs a few bytes of memory whatever its size, and processes that flash the same image
// share the page cache. They are read into the reader's buffer, each read checked against
// the file as it was opened (ImageFile::read_unchanged): a piece never sends bytes of a
// file that changed meanwhile without failing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "image/imagefile.h"
#include "image/piece.h"

namespace orvek::image {

class PieceBuffer final : public ByteSource {
 public:
  PieceBuffer() = default;
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;
  PieceBuffer(PieceBuffer&&) = default;
  PieceBuffer& operator=(PieceBuffer&&) = default;

  // Appends a copy of `bytes`.
  void append(std::span<const std::uint8_t> bytes);

  // Appends `length` bytes of `file` starting at `offset`, by reference. The buffer shares
  // ownership of the file. All references of one buffer must name the same file
  // (throws std::logic_error otherwise).
  void append_from_file(const std::shared_ptr<const ImageFile>& file, std::uint64_t offset, std::uint64_t length);

  // Replaces bytes already appended by value at `position` (a placeholder written earlier).
  // Throws std::logic_error when the range reaches past the end or into a file reference.
  void overwrite(std::uint64_t position, std::span<const std::uint8_t> bytes);

  // Total length: everything appended so far.
  std::uint64_t size() const override { return size_; }

  // Bytes held in memory (the rest stays in the image file).
  std::uint64_t memory_size() const { return memory_.size(); }

  // Sets the read position back to the first byte.
  void rewind();

  // Reads from the read position. Throws ImageChangedError when the image file changed since
  // it was opened (cut short included), std::runtime_error when it cannot be read.
  std::size_t read(std::span<std::uint8_t> out) override;

  // Lends the bytes in place when they lie within one run in memory; bytes of the file are
  // never lent (see read()).
  std::optional<std::span<const std::uint8_t>> view(std::size_t length) override;

 private:
  struct Segment {
    std::uint64_t start;  // position in the piece
    std::uint64_t length;
    std::uint64_t origin;  // offset in memory_ or in the file
    bool in_file;
  };

  void advance(std::size_t count);

  std::vector<std::uint8_t> memory_;
  std::vector<Segment> segments_;
  std::shared_ptr<const ImageFile> file_;
  std::uint64_t size_ = 0;
  std::uint64_t read_position_ = 0;
  std::size_t read_segment_ = 0;
};

}  // namespace orvek::image
