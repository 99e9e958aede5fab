/*
 * Builds a piece from bytes held in memory and ranges left in an image file, then streams them in
 * the order they were appended. Segments lie end to end in the piece, and each one's origin says
 * where its bytes begin in memory_ or in the file. File bytes are fetched only by read, so a
 * changed file shows up there.
 */
#include "image/piecebuffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orvek::image {

void PieceBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::uint64_t origin = memory_.size();
  memory_.insert(memory_.end(), bytes.begin(), bytes.end());
  if (!segments_.empty() && !segments_.back().in_file && segments_.back().origin + segments_.back().length == origin) {
    segments_.back().length += bytes.size();
  } else {
    // Appending 16 bytes, 100 file bytes at 4096, then 8 bytes gives starts 0, 16 and 116 with
    // origins 0, 4096 and 16.
    segments_.push_back({size_, bytes.size(), origin, false});
  }
  size_ += bytes.size();
}

void PieceBuffer::append_from_file(const std::shared_ptr<const ImageFile>& file, std::uint64_t offset,
                                   std::uint64_t length) {
  // Empty runs get no segment, so no two segments share a start.
  if (length == 0) return;
  if (file_ && file_ != file) {
    throw std::logic_error("a piece refers to one image file only");
  }
  if (!file_) file_ = file;
  if (!segments_.empty() && segments_.back().in_file && segments_.back().origin + segments_.back().length == offset) {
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
  // Finds the first segment starting past the position; the one before it holds the position. With
  // starts 0, 16 and 116, position 120 steps back from the end to 116.
  auto segment = std::upper_bound(segments_.begin(), segments_.end(), position,
                                  [](std::uint64_t pos, const Segment& s) { return pos < s.start; });
  std::size_t done = 0;
  for (--segment; done < bytes.size(); ++segment) {
    if (segment->in_file) throw std::logic_error("overwrite of bytes that stay in the file");
    std::uint64_t skip = position + done - segment->start;
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(segment->length - skip, bytes.size() - done));
    std::memcpy(memory_.data() + segment->origin + skip, bytes.data() + done, count);
    done += count;
  }
}

// Both must go back together, since reads subtract the segment's start from the position.
void PieceBuffer::rewind() {
  read_position_ = 0;
  read_segment_ = 0;
}

std::size_t PieceBuffer::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && read_segment_ < segments_.size()) {
    const Segment& segment = segments_[read_segment_];
    const std::uint64_t skip = read_position_ - segment.start;
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(segment.length - skip, out.size() - done));
    if (segment.in_file) {
      file_->read_unchanged(segment.origin + skip, out.subspan(done, count));
    } else {
      std::memcpy(out.data() + done, memory_.data() + segment.origin + skip, count);
    }
    done += count;
    // Moves only after the bytes are in place, so a throw from the file leaves the position at the
    // run that failed.
    advance(count);
  }
  return done;
}

std::optional<std::span<const std::uint8_t>> PieceBuffer::view(std::size_t length) {
  if (read_segment_ >= segments_.size()) return std::nullopt;
  const Segment& segment = segments_[read_segment_];
  const std::uint64_t skip = read_position_ - segment.start;
  if (segment.in_file || segment.length - skip < length) return std::nullopt;
  const std::span<const std::uint8_t> bytes(memory_.data() + segment.origin + skip, length);
  advance(length);
  return bytes;
}

// Callers pass at most what is left of the current segment, so one step to the next is enough.
void PieceBuffer::advance(std::size_t count) {
  read_position_ += count;
  const Segment& segment = segments_[read_segment_];
  if (read_position_ == segment.start + segment.length) ++read_segment_;
}

}  // namespace orvek::image
