#include "image/filewindow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvek::image {

namespace {

std::uint64_t page_size() {
  static const std::uint64_t size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

// Maps the window a sequential reader will ask for next, and unmaps the ones it is done
// with, on its own thread. A window it could not map is simply not there: the reader then
// maps it itself and meets the error on its own thread.
class FileWindow::MapAhead {
 public:
  MapAhead(int fd, std::filesystem::path path)
      : fd_(fd), path_(std::move(path)), thread_([this](std::stop_token stop) { run(stop); }) {}

  ~MapAhead() {
    thread_.request_stop();
    changed_.notify_all();
  }

  // Has [offset, offset + length) mapped next; `done` is unmapped on the way.
  void prepare(std::uint64_t offset, std::size_t length, FileMapping done) {
    std::lock_guard lock(mutex_);
    wanted_ = {offset, length};
    retired_.push_back(std::move(done));
    changed_.notify_all();
  }

  // The prepared mapping if it covers [offset, offset + length), once it is ready.
  std::optional<FileMapping> take(std::uint64_t offset, std::size_t length) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !wanted_ && !busy_; });
    std::optional<FileMapping> ready = std::exchange(ready_, std::nullopt);
    if (ready && !ready->covers(offset, length)) {
      retired_.push_back(std::move(*ready));
      changed_.notify_all();
      return std::nullopt;
    }
    return ready;
  }

  void retire(FileMapping done) {
    std::lock_guard lock(mutex_);
    retired_.push_back(std::move(done));
    changed_.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (changed_.wait(lock, stop, [this] { return wanted_ || !retired_.empty(); })) {
      std::vector<FileMapping> done = std::exchange(retired_, {});
      std::optional<std::pair<std::uint64_t, std::size_t>> wanted = std::exchange(wanted_, std::nullopt);
      busy_ = wanted.has_value();
      lock.unlock();
      done.clear();
      std::optional<FileMapping> mapped;
      if (wanted) {
        try {
          mapped.emplace(fd_, path_, wanted->first, wanted->second);
        } catch (const std::exception&) {
          // Left to the reader, who maps it again and reports the failure.
        }
      }
      lock.lock();
      if (wanted) ready_ = std::move(mapped);
      busy_ = false;
      changed_.notify_all();
    }
  }

  int fd_;
  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<std::pair<std::uint64_t, std::size_t>> wanted_;  // guarded
  std::optional<FileMapping> ready_;                             // guarded
  std::vector<FileMapping> retired_;                             // guarded
  bool busy_ = false;                                            // guarded
  std::jthread thread_;  // last: stopped and joined first
};

FileWindow::FileWindow(int fd, std::filesystem::path path, std::size_t window_size, ReadOrder order)
    : fd_(fd),
      path_(std::move(path)),
      window_size_(std::max<std::size_t>(window_size, 1)),
      ahead_(order == ReadOrder::Sequential ? std::make_unique<MapAhead>(fd_, path_) : nullptr) {}

FileWindow::~FileWindow() = default;
FileWindow::FileWindow(FileWindow&& other) noexcept = default;
FileWindow& FileWindow::operator=(FileWindow&& other) noexcept = default;

std::span<const std::uint8_t> FileWindow::bytes(std::uint64_t offset, std::size_t length) {
  if (length == 0) return {};
  // One fstat per request: cheap next to the bytes it guards, and it turns a file cut short
  // by someone else into an error instead of a fault.
  const std::uint64_t file_size = current_size();
  if (file_size < offset + length) {
    throw std::runtime_error("file " + path_.string() + " became shorter (" +
                             std::to_string(file_size) + " bytes) while it was being read");
  }
  if (!mapped_.covers(offset, length)) map(offset, length, file_size);
  return {mapped_.at(offset), length};
}

std::uint64_t FileWindow::current_size() const {
  struct stat status {};
  if (::fstat(fd_, &status) != 0) {
    throw std::runtime_error("cannot read " + path_.string() + ": " + std::strerror(errno));
  }
  return static_cast<std::uint64_t>(status.st_size);
}

void FileWindow::map(std::uint64_t offset, std::size_t length, std::uint64_t file_size) {
  std::optional<FileMapping> prepared = ahead_ ? ahead_->take(offset, length) : std::nullopt;
  FileMapping done = std::exchange(mapped_, {});
  if (prepared) {
    mapped_ = std::move(*prepared);
  } else {
    done = {};  // unmapped before the new window is mapped, so that at most one is held here
    const std::uint64_t start = offset & ~(page_size() - 1);
    const std::uint64_t end = std::max<std::uint64_t>(offset + length, start + window_size_);
    mapped_ = FileMapping(fd_, path_, start, static_cast<std::size_t>(std::min(end, file_size) - start));
  }
  if (!ahead_) return;
  const std::uint64_t next = mapped_.end() & ~(page_size() - 1);
  if (mapped_.end() < file_size) {
    ahead_->prepare(next, static_cast<std::size_t>(std::min<std::uint64_t>(next + window_size_, file_size) - next),
                    std::move(done));
  } else {
    ahead_->retire(std::move(done));
  }
}

}  // namespace orvek::image
