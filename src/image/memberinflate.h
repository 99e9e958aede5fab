// Inflates gzip members and names what they hold: members read back from a place that others
// can write to show what they will put on the device before they are sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "image/contenthash.h"
#include "image/memorypiece.h"

namespace orvek::image {

// The inflated bytes given to the digest at a time: few enough to stay in the processor's
// cache between the inflater writing them and the digest reading them.
inline constexpr std::size_t INFLATE_PIECE = 1 << 20;

// Inflates gzip members one after another into one content digest (ContentHasher), on the
// caller's thread, INFLATE_PIECE bytes at a time: what the members hold is named without a
// buffer of its size. Not shared between threads.
class MemberInflater {
 public:
  // Throws std::bad_alloc.
  MemberInflater();
  ~MemberInflater();
  MemberInflater(const MemberInflater&) = delete;
  MemberInflater& operator=(const MemberInflater&) = delete;

  // Whether `member` is exactly one gzip member (RFC 1952) that inflates to `raw_size` bytes:
  // a header, one deflate stream, then the CRC-32 and ISIZE of the bytes the stream inflates
  // to, and nothing after them (a decoder would take such bytes for another member). The
  // inflated bytes go to the digest. Inflating stops at the first byte past `raw_size`: a
  // member of a few kilobytes can hold gigabytes of zeros. After false the digest names
  // nothing of use. Throws std::bad_alloc.
  bool add(std::span<const std::uint8_t> member, std::uint64_t raw_size);

  // content_digest of all the bytes the members inflated to, in order; the object is spent
  // after it.
  Digest finish();

 private:
  struct State;  // ISA-L's state, near 90 KiB (its window and code tables): on the heap

  std::unique_ptr<State> state_;
  ByteBuffer out_;
  ContentHasher hasher_;
};

}  // namespace orvek::image
