#include "image/memberinflate.h"

#include "image/isalcall.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace orvek::image {

namespace {

// ISA-L counts its input and output in 32 bits.
constexpr std::size_t LARGEST_INPUT = std::numeric_limits<std::uint32_t>::max();

}  // namespace

struct MemberInflater::State {
  inflate_state inflate;
};

MemberInflater::MemberInflater(ChunkBytes& chunk)
    : chunk_(chunk), state_(std::make_unique<State>()), out_(INFLATE_PIECE) {}

MemberInflater::~MemberInflater() = default;

bool MemberInflater::add(std::span<const std::uint8_t> member, std::uint64_t raw_size) {
  if (raw_size > chunk_.size() - checked_) return false;
  inflate_state& s = state_->inflate;
  isal_inflate_init(&s);
  // ISA-L reads the gzip header itself and checks the CRC-32 and ISIZE after the deflate data
  // against what it inflated.
  s.crc_flag = ISAL_GZIP;
  std::uint64_t inflated = 0;
  while (s.block_state != ISAL_BLOCK_FINISH) {
    if (s.avail_in == 0 && !member.empty()) {
      const std::size_t take = std::min(member.size(), LARGEST_INPUT);
      s.next_in = const_cast<std::uint8_t*>(member.data());  // ISA-L only reads its input
      s.avail_in = static_cast<std::uint32_t>(take);
      member = member.subspan(take);
    }
    // Room for one byte more than the member may hold, to see that it holds more.
    const std::uint64_t left = raw_size - inflated;
    const std::size_t room = left < out_.capacity() ? static_cast<std::size_t>(left) + 1 : out_.capacity();
    s.next_out = out_.writable().data();
    s.avail_out = static_cast<std::uint32_t>(room);
    if (isal_inflate_kept(&s) != ISAL_DECOMP_OK) return false;
    const std::size_t produced = room - s.avail_out;
    if (produced > left) return false;
    const std::span<const std::uint8_t> expected = chunk_.at(checked_ + inflated, produced);
    if (produced > 0 && std::memcmp(out_.writable().data(), expected.data(), produced) != 0) return false;
    inflated += produced;
    // Room left to write, nothing left to read, and the member not over: it was cut short.
    if (s.block_state != ISAL_BLOCK_FINISH && s.avail_out != 0 && s.avail_in == 0 && member.empty()) return false;
  }
  // Bytes the inflater read ahead but did not use count as left over too.
  if (inflated != raw_size || s.avail_in != 0 || s.read_in_length != 0 || !member.empty()) return false;
  checked_ += raw_size;
  return true;
}

}  // namespace orvek::image
