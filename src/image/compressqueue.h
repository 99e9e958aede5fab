// The bounded first-in first-out queue between a gzip producer and the thread that sends
// its chunks. One queue belongs to one series, so nothing of one series can reach another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "image/piece.h"

namespace orvek::image {

inline constexpr std::size_t COMPRESS_QUEUE_CAPACITY = 3;

// A chunk (buffer, raw byte count and the check it may still be under, as for Piece), the end
// of the series (no buffer, 0 bytes, no failure), or the producer's failure.
struct CompressItem {
  std::unique_ptr<ByteSource> buffer;
  std::uint64_t raw_size = 0;
  std::exception_ptr failure;
  std::shared_ptr<const PieceCheck> check{};

  bool is_end() const { return !buffer && !failure; }
};

// The item that closes a series.
inline CompressItem compress_end_flag() { return {}; }

class CompressDataQueue {
 public:
  explicit CompressDataQueue(std::size_t capacity = COMPRESS_QUEUE_CAPACITY) : capacity_(capacity) {}
  CompressDataQueue(const CompressDataQueue&) = delete;
  CompressDataQueue& operator=(const CompressDataQueue&) = delete;

  // Waits for room, then adds `item`; returns the number of items just after, or nothing
  // (the item dropped) when `stop` was requested first.
  std::optional<std::size_t> put(CompressItem item, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!room_.wait(lock, stop, [this] { return items_.size() < capacity_; })) return std::nullopt;
    items_.push_back(std::move(item));
    const std::size_t count = items_.size();
    lock.unlock();
    filled_.notify_one();
    return count;
  }

  // Waits for an item and takes it.
  CompressItem take() {
    std::unique_lock lock(mutex_);
    filled_.wait(lock, [this] { return !items_.empty(); });
    CompressItem item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    room_.notify_one();
    return item;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any room_;
  std::condition_variable filled_;
  std::deque<CompressItem> items_;
};

}  // namespace orvek::image
