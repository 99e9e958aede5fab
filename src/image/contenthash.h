// Digests of bytes in memory: SHA-256, which names a shared cache's entries, and the content
// digest by which a chunk finds the entry that may hold it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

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

// The content digest of a chunk: XXH3's 128-bit hash of its bytes, which runs at the speed of
// memory. Every job that looks for a chunk in the cache reads and digests it first, so this
// is paid once per job and chunk. It only finds an entry: what an entry holds is compared with
// the chunk's own bytes before it is used, so neither a collision nor a forger who makes one
// can put other bytes on a device.
using ContentDigest = std::array<std::uint8_t, 16>;
ContentDigest content_digest(std::span<const std::uint8_t> bytes);

// content_digest of bytes given piece by piece: a chunk can be named while it is read in
// pieces small enough to stay in the processor's cache.
class ContentHasher {
 public:
  // Throws std::bad_alloc.
  ContentHasher();
  ~ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given so far.
  ContentDigest finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvek::image
