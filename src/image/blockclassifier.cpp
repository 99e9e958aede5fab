#include "image/blockclassifier.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace orvek::image {

namespace {

constexpr std::uint64_t BATCH_BLOCKS = 256;

}  // namespace

BlockClassifier::BlockClassifier(const ImageFile& file, std::uint64_t block_count,
                                 std::uint32_t block_size, std::uint64_t lookahead)
    : file_(file),
      block_count_(block_count),
      block_size_(block_size),
      ring_(static_cast<std::size_t>(std::max(std::min(lookahead, block_count), BATCH_BLOCKS))),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

BlockClassifier::~BlockClassifier() {
  thread_.request_stop();
  changed_.notify_all();
}

std::optional<BlockKind> BlockClassifier::next() {
  if (next_ == block_count_) return std::nullopt;
  if (next_ == available_) take_batch();
  return ring_[next_++ % ring_.size()];
}

void BlockClassifier::take_batch() {
  std::unique_lock lock(mutex_);
  taken_ = next_;
  changed_.notify_all();
  changed_.wait(lock, [this] { return sorted_ > next_ || failure_; });
  if (sorted_ <= next_) std::rethrow_exception(failure_);
  available_ = sorted_;
}

// Blocks that lie wholly in a hole of the file are zero fill blocks without being read; the
// others are read in batches and sorted by their bytes.
void BlockClassifier::run(std::stop_token stop) {
  try {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(BATCH_BLOCKS * block_size_));
    ImageFile::DataRun data;  // the run of data that the next block reaches into, or lies before
    for (std::uint64_t sorted = 0; sorted < block_count_;) {
      const std::uint64_t offset = sorted * block_size_;
      if (offset >= data.end) data = file_.data_run_from(offset);
      const std::uint64_t hole_blocks = data.start > offset ? (data.start - offset) / block_size_ : 0;
      const std::uint64_t run_blocks =
          hole_blocks > 0 ? hole_blocks : (data.end - offset + block_size_ - 1) / block_size_;
      const std::uint64_t batch = std::min({BATCH_BLOCKS, block_count_ - sorted, run_blocks});
      if (!wait_for_room(sorted, batch, stop)) return;
      if (hole_blocks > 0) {
        file_.check_unchanged();
        for (std::uint64_t i = 0; i < batch; ++i) ring_[(sorted + i) % ring_.size()] = BlockKind{true, 0};
      } else {
        sort_batch(sorted, batch, buffer);
      }
      sorted += batch;
      std::lock_guard lock(mutex_);
      sorted_ = sorted;
      changed_.notify_all();
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    failure_ = std::current_exception();
    changed_.notify_all();
  }
}

// Slots of blocks the walker has not taken yet are never written over.
bool BlockClassifier::wait_for_room(std::uint64_t sorted, std::uint64_t batch, std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  return changed_.wait(lock, stop, [&] { return sorted + batch - taken_ <= ring_.size(); });
}

void BlockClassifier::sort_batch(std::uint64_t first, std::uint64_t batch, std::vector<std::uint8_t>& buffer) {
  const auto bytes = std::span(buffer).first(static_cast<std::size_t>(batch * block_size_));
  file_.read_unchanged(first * block_size_, bytes);
  for (std::uint64_t i = 0; i < batch; ++i) {
    ring_[(first + i) % ring_.size()] = classify_block(bytes.subspan(i * block_size_, block_size_));
  }
}

}  // namespace orvek::image
