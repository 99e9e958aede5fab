// Reads ahead through a regular image file on a thread of its own and sorts its whole
// blocks into fill blocks (one 32-bit word repeated, with that word) and raw ones, so that
// the sparse walker builds its chunks without touching the image itself. Each batch is read
// into a buffer and checked against the file as it was opened (ImageFile::read_unchanged),
// so a block is never sorted by bytes that a later change of the file made stale unnoticed. The walker then
// costs next to nothing, and the reading overlaps whatever the caller does with the pieces
// already handed out. It reads at most CLASSIFIER_LOOKAHEAD blocks ahead of the walker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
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
  // `lookahead` blocks (at least 256) ahead of the walker; the ring holds no more entries than
  // the file has blocks.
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
  void run(std::stop_token stop);
  void take_batch();

  const ImageFile& file_;
  std::uint64_t block_count_;
  std::uint32_t block_size_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<BlockKind> ring_;     // block b at b % size
  std::uint64_t sorted_ = 0;        // blocks sorted (guarded)
  std::uint64_t taken_ = 0;         // blocks taken by the walker (guarded)
  std::exception_ptr failure_;      // guarded
  std::uint64_t next_ = 0;          // walker side: the next block to hand out
  std::uint64_t available_ = 0;     // walker side: blocks known to be sorted
  std::jthread thread_;             // last: stopped and joined first
};

}  // namespace orvek::image
