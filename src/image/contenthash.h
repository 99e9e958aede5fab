// SHA-256 digests of bytes in memory: a chunk's content, as a shared cache names it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/sizes.h"

namespace orvek::image {

using Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256. Throws std::bad_alloc when its context cannot be made.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given so far; the object is spent after it.
  Digest finish();

 private:
  struct Context;
  Context* context_;
};

Digest sha256(std::span<const std::uint8_t> bytes);

// The digest of a chunk's content: SHA-256 over the byte count and the SHA-256 digests of
// its runs of CONTENT_HASH_RUN bytes, hashed on up to `threads` threads at once (a tree of
// two levels, so that a large chunk takes the time of its share of the runs). As strong as
// SHA-256 itself, and the same on any host whatever the thread count.
inline constexpr std::size_t CONTENT_HASH_RUN = 16 * base::MIB;
Digest content_digest(std::span<const std::uint8_t> bytes, std::size_t threads);

// content_digest of bytes given piece by piece, on the caller's thread: a chunk can be
// named while it is read in pieces small enough to stay in the processor's cache.
class ContentHasher {
 public:
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given so far; the object is spent after it.
  Digest finish();

 private:
  std::unique_ptr<Sha256> run_ = std::make_unique<Sha256>();
  std::size_t run_bytes_ = 0;
  std::uint64_t total_ = 0;
  std::vector<Digest> runs_;
};

}  // namespace orvek::image
