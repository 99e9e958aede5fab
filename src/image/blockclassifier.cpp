#include "image/blockclassifier.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace orvek::image {

namespace {

constexpr std::uint64_t BATCH_BLOCKS = 256;
// Runs the ring holds: blocks that change kind one by one still let the reader run 64 MiB of
// image ahead; images as file systems make them hold long runs and go much further.
constexpr std::uint64_t RING_RUNS = 1 << 14;

}  // namespace

BlockClassifier::BlockClassifier(const ImageFile& file, std::uint64_t block_count, std::uint32_t block_size,
                                 std::uint64_t lookahead)
    : file_(file),
      block_count_(block_count),
      block_size_(block_size),
      lookahead_(std::max(lookahead, BATCH_BLOCKS)),
      ring_(std::make_unique<Run[]>(RING_RUNS)),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

BlockClassifier::~BlockClassifier() {
  thread_.request_stop();
  changed_.notify_all();
}

std::optional<BlockKind> BlockClassifier::next() {
  if (walked_.blocks == block_count_) return std::nullopt;
  if (left_in_run_ == 0) {
    if (walked_.runs == available_runs_) take_runs();
    const Run& run = ring_[walked_.runs % RING_RUNS];
    current_ = run.kind;
    left_in_run_ = run.blocks;
    ++walked_.runs;  // its slot may be written again once the reader learns this
  }
  --left_in_run_;
  ++walked_.blocks;
  return current_;
}

void BlockClassifier::take_runs() {
  std::unique_lock lock(mutex_);
  taken_ = walked_;
  changed_.notify_all();
  changed_.wait(lock, [this] { return published_.runs > walked_.runs || failure_; });
  if (published_.runs <= walked_.runs) std::rethrow_exception(failure_);
  available_runs_ = published_.runs;
}

// Blocks that lie wholly in a hole of the file are zero fill blocks without being read; the
// others are read in batches and sorted by their bytes. Each batch's runs are published at
// its end.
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
      if (!wait_for_room(batch, stop)) return;
      if (hole_blocks > 0) {
        file_.check_unchanged();
        add(BlockKind{true, 0}, batch);
      } else {
        sort_batch(sorted, batch, buffer);
      }
      sorted += batch;
      publish();
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    failure_ = std::current_exception();
    changed_.notify_all();
  }
}

// A batch adds at most one run per block; slots of runs the walker has not taken yet are
// never written over.
bool BlockClassifier::wait_for_room(std::uint64_t blocks, std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  return changed_.wait(lock, stop, [&] {
    return added_.runs + blocks - taken_.runs <= RING_RUNS && added_.blocks + blocks - taken_.blocks <= lookahead_;
  });
}

void BlockClassifier::sort_batch(std::uint64_t first, std::uint64_t batch, std::vector<std::uint8_t>& buffer) {
  const auto bytes = std::span(buffer).first(static_cast<std::size_t>(batch * block_size_));
  file_.read_unchanged(first * block_size_, bytes);
  for (std::uint64_t i = 0; i < batch; ++i) add(classify_block(bytes.subspan(i * block_size_, block_size_)), 1);
}

// Reader side: the last run grows while blocks of its kind come.
void BlockClassifier::add(const BlockKind& kind, std::uint64_t blocks) {
  Run& last = ring_[(added_.runs + RING_RUNS - 1) % RING_RUNS];
  if (added_.runs > published_runs_ && last.kind == kind) {
    last.blocks += blocks;
  } else {
    ring_[added_.runs % RING_RUNS] = Run{kind, blocks};
    ++added_.runs;
  }
  added_.blocks += blocks;
}

void BlockClassifier::publish() {
  published_runs_ = added_.runs;
  std::lock_guard lock(mutex_);
  published_ = added_;
  changed_.notify_all();
}

}  // namespace orvek::image
