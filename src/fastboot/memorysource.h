// A ByteSource over bytes held in memory (a command, a test fixture), lent in place.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "image/piece.h"

namespace orvek::fastboot {

// Both read and view advance the same position_, so a caller may mix them without getting a byte
// twice.
class MemorySource final : public image::ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}

  std::uint64_t size() const override { return bytes_.size(); }

  std::size_t read(std::span<std::uint8_t> out) override {
    const std::size_t count = std::min(out.size(), bytes_.size() - position_);
    std::memcpy(out.data(), bytes_.data() + position_, count);
    position_ += count;
    return count;
  }

  std::optional<std::span<const std::uint8_t>> view(std::size_t length) override {
    // A refusal leaves position_ where it was, so the caller can still read the shorter rest.
    if (length > bytes_.size() - position_) return std::nullopt;
    const auto* at = reinterpret_cast<const std::uint8_t*>(bytes_.data()) + position_;
    position_ += length;
    // The span points into bytes_ and is valid only while this object lives.
    return std::span(at, length);
  }

 private:
  std::string bytes_;
  std::size_t position_ = 0;
};

}  // namespace orvek::fastboot
