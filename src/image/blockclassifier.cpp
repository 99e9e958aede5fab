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

void BlockClassifier::run(std::stop_token stop) {
  try {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(BATCH_BLOCKS * block_size_));
    for (std::uint64_t sorted = 0; sorted < block_count_;) {
      const std::uint64_t batch = std::min(BATCH_BLOCKS, block_count_ - sorted);
      {
        std::unique_lock lock(mutex_);
        // Slots of blocks the walker has not taken yet are never written over.
        if (!changed_.wait(lock, stop, [&] { return sorted + batch - taken_ <= ring_.size(); })) return;
      }
      const auto bytes = std::span(buffer).first(static_cast<std::size_t>(batch * block_size_));
      file_.read_unchanged(sorted * block_size_, bytes);
      for (std::uint64_t i = 0; i < batch; ++i) {
        ring_[(sorted + i) % ring_.size()] = classify_block(bytes.subspan(i * block_size_, block_size_));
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

}  // namespace orvek::image
