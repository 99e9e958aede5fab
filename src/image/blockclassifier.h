// Reads ahead through a regular image file on a thread of its own and sorts its whole
// blocks into fill blocks (one 32-bit word repeated, with that word) and raw ones, so that
// the sparse walker builds its chunks without touching the image itself. Blocks that lie
// wholly in a hole of the file (as its file system reports them) are zero fill blocks
// without a read: an image made by a file system tool leaves its free space as holes. The
// other blocks are read in batches into a buffer. Either way the file is then checked against
// the file as it was opened (ImageFile::read_unchanged, check_unchanged), so a block is never
// sorted by bytes that a later change of the file made stale unnoticed. The walker then
// costs next to nothing, and the reading overlaps whatever the caller does with the pieces
// already handed out. It reads at most CLASSIFIER_LOOKAHEAD blocks ahead of the walker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/sizes.h"
#include "image/fillblock.h"
#include "image/imagefile.h"

namespace orvek::image {

// Blocks (4 GiB of image at 4 KiB, 8 bytes each in the ring). Far enough that while one piece
// goes down and is flashed, the reading gets through the long empty stretches that a last
// piece of a mostly empty image spans; the image's bytes themselves are never held.
inline constexpr std::uint64_t CLASSIFIER_LOOKAHEAD = base::MIB;

class BlockClassifier {
 public:
  // Starts sorting the first `block_count` blocks of `block_size` bytes of the regular file
  // `file` (not owned; it must outlive the classifier), reading at most
  // `lookahead` blocks (at least 256) ahead of the walker.
  BlockClassifier(const ImageFile& file, std::uint64_t block_count, std::uint32_t block_size,
                  std::uint64_t lookahead = CLASSIFIER_LOOKAHEAD);
  // Stops the thread and waits for it.
  ~BlockClassifier();
  BlockClassifier(const BlockClassifier&) = delete;
  BlockClassifier& operator=(const BlockClassifier&) = delete;

  // The kind of the next block, waiting for it if needed; nothing after the last block.
  // Throws what failed while the file was read (ImageChangedError when it changed since it
  // was opened, std::runtime_error when it cannot be read).
  std::optional<BlockKind> next();

 private:
  // Consecutive blocks of one kind.
  struct Run {
    BlockKind kind;
    std::uint64_t blocks = 0;
  };

  // What the reader has put into the ring, or the walker taken from it.
  struct Count {
    std::uint64_t runs = 0;
    std::uint64_t blocks = 0;
  };

  void run(std::stop_token stop);
  bool wait_for_room(std::uint64_t blocks, std::stop_token& stop);
  void sort_batch(std::uint64_t first, std::uint64_t batch, std::vector<std::uint8_t>& buffer);
  void add(const BlockKind& kind, std::uint64_t blocks);
  void publish();
  void take_runs();

  const ImageFile& file_;
  std::uint64_t block_count_;
  std::uint32_t block_size_;
  std::uint64_t lookahead_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  // Run r at r % RING_RUNS; a run is only written once the walker has taken the one that
  // held its slot. Memory is touched only as far as runs come, so an image of few runs
  // costs a few pages.
  std::unique_ptr<Run[]> ring_;
  Count published_;                   // guarded
  Count taken_;                       // guarded
  std::exception_ptr failure_;        // guarded
  Count added_;                       // reader side: runs put, the last maybe still growing
  std::uint64_t published_runs_ = 0;  // reader side: runs the walker may already be reading
  Count walked_;                      // walker side: runs and blocks taken
  BlockKind current_;                 // walker side: the kind of the current run
  std::uint64_t available_runs_ = 0;  // walker side: runs known to be published
  std::uint64_t left_in_run_ = 0;     // walker side: blocks of the current run not yet handed out
  std::jthread thread_;               // last: stopped and joined first
};

}  // namespace orvek::image
