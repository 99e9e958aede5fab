#include "image/sparse.h"
#include "base/pathtext.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/sizes.h"
#include "image/blockclassifier.h"
#include "image/imagefile.h"
#include "image/piecebuffer.h"
#include "image/simgwriter.h"

namespace orvek::image {

namespace {

constexpr std::size_t READ_SIZE = base::MIB;  // whole blocks, from a file that is not regular

void print_line(std::ostream& stream, const std::string& line) {
  // One write per line, so that lines of other threads do not cut into it.
  std::string text = line + "\n";
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string block_size_text(const char* format) {
  std::string text = format;
  return text.replace(text.find("%d"), 2, std::to_string(SPARSE_BLOCK_SIZE));
}

class SparseSplitter final : public PieceSeries {
 public:
  SparseSplitter(std::filesystem::path source, int split_mib, std::uint64_t max_piece_bytes, std::ostream& out,
                 std::ostream& err)
      : source_(std::move(source)), split_mib_(split_mib), max_piece_bytes_(max_piece_bytes), out_(out), err_(err) {}

  std::optional<Piece> next() override {
    if (ended_) return std::nullopt;
    try {
      if (!file_) open_image();
      std::optional<Piece> piece = build_piece();
      if (!piece) finish();
      return piece;
    } catch (...) {
      finish();
      throw;
    }
  }

 private:
  void open_image() {
    file_ = std::make_shared<ImageFile>(source_);
    origin_.file = file_;
    if (auto size = file_->regular_size()) {
      classifier_.emplace(*file_, *size / SPARSE_BLOCK_SIZE, SPARSE_BLOCK_SIZE);
      total_blocks_ = *size / SPARSE_BLOCK_SIZE;
      if (*size % SPARSE_BLOCK_SIZE != 0) {
        print_line(out_, block_size_text("Image size is not an exact multiple of --blocksize %d"));
      }
    } else {
      print_line(err_, block_size_text("WARNING: Image is not a regular file; cannot verify that "
                                       "it is an exact multiple of --blocksize %d"));
      if (split_mib_ != 0) {
        print_line(err_, "         Cannot pad split files with DONT_CARE blocks to total block size.");
      }
    }
  }

  void finish() {
    ended_ = true;
    pending_ = {};
    buffer_ = {};
    classifier_.reset();
    origin_.file.reset();
    file_.reset();
  }

  // Adds the next block of a regular image to the piece; returns its length, 0 at the end.
  // Whole blocks come sorted from the classifier and raw ones stay in the file; the bytes of
  // a last, incomplete block are read and given to the writer, which refuses them at close.
  std::size_t take_regular_block(SimgWriter& writer) {
    if (const auto kind = classifier_->next()) {
      origin_.offset = file_offset_;
      writer.write_block(*kind, origin_);
      return SPARSE_BLOCK_SIZE;
    }
    const std::uint64_t left = *file_->regular_size() - file_offset_;
    if (left == 0) return 0;
    buffer_.resize(static_cast<std::size_t>(left));
    file_->read_unchanged(file_offset_, buffer_);
    writer.write(buffer_);
    return buffer_.size();
  }

  // The same for any other file (a pipe), read into a buffer.
  std::size_t take_streamed_block(SimgWriter& writer) {
    if (pending_.empty()) {
      buffer_.resize(READ_SIZE);
      pending_ = std::span(buffer_).first(file_->read_next(buffer_));
      if (pending_.empty()) return 0;
    }
    const std::size_t count = std::min<std::size_t>(SPARSE_BLOCK_SIZE, pending_.size());
    writer.write(pending_.first(count));
    pending_ = pending_.subspan(count);
    return count;
  }

  std::optional<Piece> build_piece() {
    auto buffer = std::make_unique<PieceBuffer>();
    SimgWriter writer(*buffer, blocks_carried_, total_blocks_, SPARSE_BLOCK_SIZE);
    std::uint64_t bytes_read = 0;
    bool full = false;
    while (!full) {
      const std::size_t count = classifier_ ? take_regular_block(writer) : take_streamed_block(writer);
      if (count == 0) break;
      file_offset_ += count;
      bytes_read += count;
      full = split_mib_ != 0 &&
             ((writer.tell() + SPARSE_BLOCK_SIZE) >> base::MIB_SHIFT) >= static_cast<std::uint64_t>(split_mib_);
      // The split size leaves the sparse headers no margin below 3 MiB: the bound in bytes
      // keeps every piece within the buffer all the same.
      full = full || (max_piece_bytes_ != 0 && writer.tell() + SPARSE_PIECE_BLOCK_GROWTH > max_piece_bytes_);
    }
    if (bytes_read == 0) return std::nullopt;
    const std::uint64_t blocks = (bytes_read + SPARSE_BLOCK_SIZE - 1) / SPARSE_BLOCK_SIZE;
    writer.flush();
    print_piece_report(out_, blocks, writer);
    writer.close();
    if (max_piece_bytes_ != 0 && buffer->size() > max_piece_bytes_) {
      throw std::logic_error("a sparse piece came out over its bound");
    }
    blocks_carried_ += blocks;
    return Piece{std::move(buffer), blocks * SPARSE_BLOCK_SIZE};
  }

  std::filesystem::path source_;
  int split_mib_;
  std::uint64_t max_piece_bytes_;
  std::ostream& out_;
  std::ostream& err_;
  std::shared_ptr<ImageFile> file_;
  std::optional<std::uint64_t> total_blocks_;
  std::uint64_t blocks_carried_ = 0;
  std::uint64_t file_offset_ = 0;
  FileOrigin origin_;
  std::optional<BlockClassifier> classifier_;  // reads a regular image ahead
  std::vector<std::uint8_t> buffer_;           // what was read from any other file, or a last short block
  std::span<const std::uint8_t> pending_;      // read from the image, not yet written
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<PieceSeries> sparseImgFile(const std::filesystem::path& source_img, const std::string& /*dest_img*/,
                                           int split_block, std::ostream& out, std::ostream& err,
                                           std::uint64_t max_piece_bytes) {
  if (split_block < 0) {
    throw std::invalid_argument("split size must not be negative: " + std::to_string(split_block));
  }
  if (max_piece_bytes != 0 && max_piece_bytes < MIN_SPARSE_PIECE_BYTES) {
    throw std::invalid_argument("a download buffer of " + std::to_string(max_piece_bytes) +
                                " bytes cannot hold a sparse piece of " + base::utf8_of_path(source_img) +
                                ": one block needs " + std::to_string(MIN_SPARSE_PIECE_BYTES));
  }
  return std::make_unique<SparseSplitter>(source_img, split_block, max_piece_bytes, out, err);
}

}  // namespace orvek::image
