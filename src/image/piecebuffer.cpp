#include "image/piecebuffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orvek::image {

void PieceBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::uint64_t origin = memory_.size();
  memory_.insert(memory_.end(), bytes.begin(), bytes.end());
  if (!segments_.empty() && !segments_.back().in_file &&
      segments_.back().origin + segments_.back().length == origin) {
    segments_.back().length += bytes.size();
  } else {
    segments_.push_back({size_, bytes.size(), origin, false});
  }
  size_ += bytes.size();
}

void PieceBuffer::append_from_file(const std::shared_ptr<const ImageFile>& file,
                                   std::uint64_t offset,
                                   std::uint64_t length) {
  if (length == 0) return;
  if (file_ && file_ != file) {
    throw std::logic_error("a piece refers to one image file only");
  }
  if (!file_) file_ = file;
  if (!segments_.empty() && segments_.back().in_file &&
      segments_.back().origin + segments_.back().length == offset) {
    segments_.back().length += length;
  } else {
    segments_.push_back({size_, length, offset, true});
  }
  size_ += length;
}

void PieceBuffer::overwrite(std::uint64_t position, std::span<const std::uint8_t> bytes) {
  if (position + bytes.size() > size_) {
    throw std::logic_error("overwrite past the end of a piece");
  }
  auto segment = std::upper_bound(segments_.begin(), segments_.end(), position,
                                  [](std::uint64_t pos, const Segment& s) { return pos < s.start; });
  std::size_t done = 0;
  for (--segment; done < bytes.size(); ++segment) {
    if (segment->in_file) throw std::logic_error("overwrite of bytes that stay in the file");
    std::uint64_t skip = position + done - segment->start;
    std::size_t count = static_cast<std::size_t>(
        std::min<std::uint64_t>(segment->length - skip, bytes.size() - done));
    std::memcpy(memory_.data() + segment->origin + skip, bytes.data() + done, count);
    done += count;
  }
}

void PieceBuffer::rewind() {
  read_position_ = 0;
  read_segment_ = 0;
}

std::size_t PieceBuffer::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && read_segment_ < segments_.size()) {
    const Segment& segment = segments_[read_segment_];
    std::uint64_t skip = read_position_ - segment.start;
    std::size_t count = read_segment(segment, skip, out.subspan(done));
    done += count;
    read_position_ += count;
    if (read_position_ == segment.start + segment.length) ++read_segment_;
  }
  return done;
}

std::size_t PieceBuffer::read_segment(const Segment& segment, std::uint64_t skip,
                                      std::span<std::uint8_t> out) const {
  std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(segment.length - skip, out.size()));
  if (!segment.in_file) {
    std::memcpy(out.data(), memory_.data() + segment.origin + skip, count);
    return count;
  }
  std::size_t got = file_->read_at(segment.origin + skip, out.first(count));
  if (got != count) {
    throw std::runtime_error("image file " + file_->path().string() +
                             " became shorter while its pieces were being sent");
  }
  return count;
}

}  // namespace orvek::image
