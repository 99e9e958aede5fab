#include "image/sparse.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "image/imagefile.h"
#include "image/piecebuffer.h"
#include "image/simgwriter.h"

namespace orvek::image {

namespace {

constexpr std::size_t READ_SIZE = 256 * 1024;  // whole blocks; stays in the L2 cache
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
    origin_.file.reset();
    file_.reset();
    pending_ = {};
    pending_size_ = pending_used_ = 0;
  }

  // Makes sure unread bytes are waiting; returns false at the end of the image.
  bool fill_pending() {
    if (pending_used_ < pending_size_) return true;
    pending_.resize(READ_SIZE);
    pending_size_ = file_->regular_size() ? file_->read_at(file_offset_, pending_)
                                          : file_->read_next(pending_);
    pending_used_ = 0;
    return pending_size_ > 0;
  }

  std::optional<Piece> build_piece() {
    auto buffer = std::make_unique<PieceBuffer>();
    SimgWriter writer(*buffer, blocks_carried_, total_blocks_, SPARSE_BLOCK_SIZE);
    std::uint64_t bytes_read = 0;
    bool full = false;
    while (!full && fill_pending()) {
      std::size_t count = std::min<std::size_t>(SPARSE_BLOCK_SIZE, pending_size_ - pending_used_);
      write_block(writer, std::span(pending_).subspan(pending_used_, count));
      pending_used_ += count;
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
  std::vector<std::uint8_t> pending_;  // read from the image, not yet written
  std::size_t pending_size_ = 0;
  std::size_t pending_used_ = 0;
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
