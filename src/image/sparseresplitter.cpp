#include "image/sparseresplitter.h"
#include "base/pathtext.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "image/piecebuffer.h"
#include "image/simgwriter.h"

namespace orvek::image {

namespace {

constexpr std::uint64_t FILL_CHUNK_SIZE = SPARSE_CHUNK_HEADER_SIZE + 4;

// What a piece under construction takes in bytes, counted ahead of the writer so that a
// chunk is only added when it fits. Every run added is counted as a chunk of its own with
// its header; the writer may join adjacent runs of one kind, so the piece can only come out
// smaller than counted.
class PieceBudget {
 public:
  // A piece that starts after block 0 opens with a don't-care run.
  PieceBudget(std::uint64_t max_bytes, bool leading_dont_care)
      : max_bytes_(max_bytes), dont_care_open_(leading_dont_care) {}

  // Don't-care blocks cost a chunk header only when data follows them in the piece; at its
  // end they join the trailing run.
  void skip() { dont_care_open_ = true; }

  bool fill_fits() const { return head_cost() + FILL_CHUNK_SIZE <= room(); }

  // Raw blocks of `block_size` bytes that fit under one chunk header, at most `wanted`.
  std::uint64_t raw_blocks_that_fit(std::uint64_t wanted, std::uint32_t block_size) const {
    const std::uint64_t header = head_cost() + SPARSE_CHUNK_HEADER_SIZE;
    if (header >= room()) return 0;
    return std::min(wanted, (room() - header) / block_size);
  }

  void add(std::uint64_t chunk_bytes) {
    used_ += head_cost() + chunk_bytes;
    dont_care_open_ = false;
  }

 private:
  std::uint64_t head_cost() const { return dont_care_open_ ? SPARSE_CHUNK_HEADER_SIZE : 0; }
  // Left for chunks, the trailing don't-care run set aside.
  std::uint64_t room() const {
    const std::uint64_t taken = used_ + SPARSE_CHUNK_HEADER_SIZE;
    return taken >= max_bytes_ ? 0 : max_bytes_ - taken;
  }

  std::uint64_t max_bytes_;
  std::uint64_t used_ = SPARSE_HEADER_SIZE;
  bool dont_care_open_;
};

class SparseResplitter final : public PieceSeries {
 public:
  SparseResplitter(const SparseImage& image, std::uint64_t max_bytes, std::ostream& out)
      : file_(image.file()), header_(image.header()), reader_(image.chunks()), max_bytes_(max_bytes), out_(out) {}

  std::optional<Piece> next() override {
    if (ended_) return std::nullopt;
    try {
      std::optional<Piece> piece = build_piece();
      if (!piece) ended_ = true;
      return piece;
    } catch (...) {
      ended_ = true;
      throw;
    }
  }

 private:
  // A piece from the next block on, chunk by chunk until one does not fit (a raw chunk is
  // cut there, the rest waits for the next piece); nothing once every block is covered.
  std::optional<Piece> build_piece() {
    const std::uint64_t start = next_block_;
    auto buffer = std::make_unique<PieceBuffer>();
    SimgWriter writer(*buffer, start, header_.total_blocks, header_.block_size);
    PieceBudget budget(max_bytes_, start > 0);
    std::uint64_t position = start;
    std::uint64_t skipped = 0;  // don't-care blocks not yet given to the writer
    while (const SparseChunk* chunk = current()) {
      if (chunk->type == SparseChunkType::DONT_CARE) {
        skipped += chunk->blocks;
        budget.skip();
      }
      const std::uint64_t taken =
          chunk->type == SparseChunkType::DONT_CARE ? chunk->blocks : add_data(*chunk, writer, budget, skipped);
      position += taken;
      if (taken < chunk->blocks) {
        cut(taken);
        break;
      }
      carried_.reset();
    }
    if (position == start) {
      if (carried_) throw std::logic_error("a sparse piece limit took no block of the image");
      return std::nullopt;
    }
    writer.flush();
    print_piece_report(out_, position - start, writer);
    writer.close();
    if (buffer->size() > max_bytes_) throw std::logic_error("a sparse piece came out over its limit");
    next_block_ = position;
    return Piece{std::move(buffer), (position - start) * header_.block_size};
  }

  // Adds what fits of a FILL or RAW chunk (a CRC32 chunk is dropped) and returns the blocks
  // taken; don't-care blocks waiting before it go to the writer first.
  std::uint64_t add_data(const SparseChunk& chunk, SimgWriter& writer, PieceBudget& budget, std::uint64_t& skipped) {
    if (chunk.type == SparseChunkType::CRC32 || chunk.blocks == 0) return chunk.blocks;
    const bool fill = chunk.type == SparseChunkType::FILL;
    const std::uint64_t count =
        fill ? (budget.fill_fits() ? chunk.blocks : 0) : budget.raw_blocks_that_fit(chunk.blocks, header_.block_size);
    if (count == 0) return 0;
    writer.skip(std::exchange(skipped, 0));
    writer.write_run(BlockKind{fill, chunk.value}, count, FileOrigin{file_, chunk.data_offset});
    budget.add(fill ? FILL_CHUNK_SIZE : SPARSE_CHUNK_HEADER_SIZE + count * header_.block_size);
    return count;
  }

  // The chunk to go on with: the rest of one cut at the previous piece's end, else the next.
  const SparseChunk* current() {
    if (!carried_) carried_ = reader_.next();
    return carried_ ? &*carried_ : nullptr;
  }

  // Leaves the part of the current chunk after its first `taken` blocks for the next piece.
  void cut(std::uint64_t taken) {
    carried_->blocks -= static_cast<std::uint32_t>(taken);
    if (carried_->type == SparseChunkType::RAW) carried_->data_offset += taken * header_.block_size;
  }

  std::shared_ptr<const ImageFile> file_;
  SparseHeader header_;
  SparseChunkReader reader_;
  std::uint64_t max_bytes_;
  std::ostream& out_;
  std::optional<SparseChunk> carried_;
  std::uint64_t next_block_ = 0;
  bool ended_ = false;
};

}  // namespace

std::uint64_t min_resplit_piece_bytes(const SparseHeader& header) {
  const std::uint64_t data =
      std::max<std::uint64_t>(SPARSE_CHUNK_HEADER_SIZE + std::uint64_t{header.block_size}, FILL_CHUNK_SIZE);
  return SPARSE_HEADER_SIZE + 2 * SPARSE_CHUNK_HEADER_SIZE + data;
}

std::unique_ptr<PieceSeries> resplit_sparse_image(const SparseImage& image, std::uint64_t max_piece_bytes,
                                                  std::ostream& out) {
  const std::uint64_t least = min_resplit_piece_bytes(image.header());
  if (max_piece_bytes < least) {
    throw std::invalid_argument("a download buffer of " + std::to_string(max_piece_bytes) +
                                " bytes cannot hold a piece of " + base::utf8_of_path(image.file()->path()) +
                                ": its blocks of " + std::to_string(image.header().block_size) +
                                " bytes need at least " + std::to_string(least));
  }
  return std::make_unique<SparseResplitter>(image, max_piece_bytes, out);
}

}  // namespace orvek::image
