#include "image/sparse.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "image/filewindow.h"
#include "image/imagefile.h"
#include "image/piecebuffer.h"
#include "image/simgwriter.h"

namespace orvek::image {

namespace {

// Whole blocks. Bytes of a regular file are walked in place through a window mapped onto it
// (one size check per request); other files are read into a buffer of this size.
constexpr std::size_t READ_SIZE = 1 << 20;
constexpr int MIB_SHIFT = 20;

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
  SparseSplitter(std::filesystem::path source, int split_mib, std::ostream& out,
                 std::ostream& err)
      : source_(std::move(source)), split_mib_(split_mib), out_(out), err_(err) {}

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
      window_.emplace(file_->fd(), file_->path());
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
    window_.reset();
    origin_.file.reset();
    file_.reset();
  }

  // Makes sure unread bytes are waiting; returns false at the end of the image.
  bool fill_pending() {
    if (!pending_.empty()) return true;
    if (auto size = file_->regular_size()) {
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(READ_SIZE, *size - file_offset_));
      pending_ = window_->bytes(file_offset_, count);
    } else {
      buffer_.resize(READ_SIZE);
      pending_ = std::span(buffer_).first(file_->read_next(buffer_));
    }
    return !pending_.empty();
  }

  std::optional<Piece> build_piece() {
    auto buffer = std::make_unique<PieceBuffer>();
    SimgWriter writer(*buffer, blocks_carried_, total_blocks_, SPARSE_BLOCK_SIZE);
    std::uint64_t bytes_read = 0;
    bool full = false;
    while (!full && fill_pending()) {
      const std::size_t count = std::min<std::size_t>(SPARSE_BLOCK_SIZE, pending_.size());
      write_block(writer, pending_.first(count));
      pending_ = pending_.subspan(count);
      file_offset_ += count;
      bytes_read += count;
      full = split_mib_ != 0 &&
             ((writer.tell() + SPARSE_BLOCK_SIZE) >> MIB_SHIFT) >= static_cast<std::uint64_t>(split_mib_);
    }
    if (bytes_read == 0) return std::nullopt;
    const std::uint64_t blocks = (bytes_read + SPARSE_BLOCK_SIZE - 1) / SPARSE_BLOCK_SIZE;
    writer.flush();
    report(blocks, writer);
    writer.close();
    blocks_carried_ += blocks;
    return Piece{std::move(buffer), blocks * SPARSE_BLOCK_SIZE};
  }

  void write_block(SimgWriter& writer, std::span<const std::uint8_t> bytes) {
    if (file_->regular_size()) {
      origin_.offset = file_offset_;
      writer.write(bytes, origin_);
    } else {
      writer.write(bytes);
    }
  }

  void report(std::uint64_t blocks, const SimgWriter& writer) {
    const double ratio = static_cast<double>(writer.tell()) /
                         static_cast<double>(blocks * SPARSE_BLOCK_SIZE) * 100.0;
    print_line(out_, "bytesIo: Wrote " + std::to_string(blocks) + " blocks in " +
                         std::to_string(writer.nchunks()) + " sparse chunks (" +
                         std::to_string(static_cast<long long>(ratio)) + "% compression)");
  }

  std::filesystem::path source_;
  int split_mib_;
  std::ostream& out_;
  std::ostream& err_;
  std::shared_ptr<ImageFile> file_;
  std::optional<std::uint64_t> total_blocks_;
  std::uint64_t blocks_carried_ = 0;
  std::uint64_t file_offset_ = 0;
  FileOrigin origin_;
  std::optional<FileWindow> window_;    // onto a regular image file
  std::vector<std::uint8_t> buffer_;    // what was read from any other file
  std::span<const std::uint8_t> pending_;  // read from the image, not yet written
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<PieceSeries> sparseImgFile(const std::filesystem::path& source_img,
                                           const std::string& /*dest_img*/, int split_block,
                                           std::ostream& out, std::ostream& err) {
  if (split_block < 0) {
    throw std::invalid_argument("split size must not be negative: " + std::to_string(split_block));
  }
  return std::make_unique<SparseSplitter>(source_img, split_block, out, err);
}

}  // namespace orvek::image
