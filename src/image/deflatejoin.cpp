#include "image/deflatejoin.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace orvek::image {

namespace {

constexpr int MAX_CODE_BITS = 15;
constexpr int FAST_BITS = 12;
constexpr int END_OF_BLOCK = 256;
constexpr int MAX_LITLEN_SYMBOL = 285;
constexpr int MAX_DIST_SYMBOL = 29;

[[noreturn]] void malformed(const char* what) {
  throw std::runtime_error(std::string("malformed deflate stream: ") + what);
}

std::uint32_t reverse_bits(std::uint32_t code, int length) {
  std::uint32_t reversed = 0;
  for (int i = 0; i < length; ++i, code >>= 1) reversed = reversed << 1 | (code & 1);
  return reversed;
}

// Reads bits least significant first through a 64-bit buffer. Past the end of the input
// it reads zeros; `check` tells when the position has gone past the end.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Makes at least 56 bits available. Away from the end it loads 8 bytes whether or not
  // they are needed, which costs less than a branch that is hard to predict.
  void refill() {
    if (next_ + 8 <= bytes_.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes_.data() + next_, 8);
      if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
      // Bytes loaded beyond those counted sit where the next refill puts them again.
      buffer_ |= word << available_;
      next_ += static_cast<std::size_t>((63 - available_) >> 3);
      available_ |= 56;
    } else {
      while (available_ < 56) {
        const std::uint64_t byte = next_ < bytes_.size() ? bytes_[next_] : 0;
        buffer_ |= byte << available_;
        available_ += 8;
        ++next_;
      }
    }
  }

  // The available bits, first bit lowest.
  std::uint64_t bits() const { return buffer_; }
  int available() const { return available_; }

  void consume(int count) {
    buffer_ >>= count;
    available_ -= count;
  }

  std::uint32_t take(int count) {
    refill();
    const auto value = static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << count) - 1));
    consume(count);
    check();
    return value;
  }

  // Moves the position on by `count` bits, any number of them.
  void skip(std::uint64_t count) {
    const std::uint64_t target = position() + count;
    next_ = static_cast<std::size_t>(std::min<std::uint64_t>(target >> 3, bytes_.size() + 1));
    buffer_ = 0;
    available_ = 0;
    if (target > bytes_.size() * std::uint64_t{8}) malformed("it ends early");
    refill();
    consume(static_cast<int>(target & 7));
  }

  void align_to_byte() { consume(available_ & 7); }

  void check() const {
    if (next_ > bytes_.size() && position() > bytes_.size() * std::uint64_t{8}) malformed("it ends early");
  }

  std::uint64_t position() const { return std::uint64_t{next_} * 8 - static_cast<std::uint64_t>(available_); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t buffer_ = 0;
  int available_ = 0;
  std::size_t next_ = 0;
};

// A canonical Huffman code: short codes through one table look-up, the rare long ones bit
// by bit.
class HuffmanCode {
 public:
  void build(const std::uint8_t* lengths, int symbols) {
    counts_.fill(0);
    for (int s = 0; s < symbols; ++s) ++counts_[lengths[s]];
    counts_[0] = 0;
    int left = 1;
    for (int len = 1; len <= MAX_CODE_BITS; ++len) {
      left = (left << 1) - counts_[len];
      if (left < 0) malformed("over-subscribed code");
    }
    std::array<std::uint16_t, MAX_CODE_BITS + 2> offsets{};
    for (int len = 1; len <= MAX_CODE_BITS; ++len) offsets[len + 1] = offsets[len] + counts_[len];
    for (int s = 0; s < symbols; ++s) {
      if (lengths[s] != 0) sorted_[offsets[lengths[s]]++] = static_cast<std::uint16_t>(s);
    }
    build_fast_table(lengths, symbols);
  }

  // The symbol and code length of a code that starts with the FAST_BITS bits `index`, as
  // symbol << 4 | length, or 0 when its code is longer (or the bits start no code).
  std::uint16_t fast_entry(std::size_t index) const { return fast_[index]; }

  // Needs 15 bits available (BitReader::refill).
  int decode(BitReader& reader) const {
    const std::uint16_t entry = fast_[reader.bits() & ((1u << FAST_BITS) - 1)];
    if (entry != 0) {
      reader.consume(entry & 15);
      return entry >> 4;
    }
    return decode_slowly(reader);
  }

 private:
  void build_fast_table(const std::uint8_t* lengths, int symbols) {
    fast_.fill(0);
    std::array<std::uint32_t, MAX_CODE_BITS + 1> next_code{};
    std::uint32_t code = 0;
    for (int len = 1; len <= MAX_CODE_BITS; ++len) {
      code = (code + counts_[len - 1]) << 1;
      next_code[len] = code;
    }
    for (int s = 0; s < symbols; ++s) {
      const int len = lengths[s];
      if (len == 0) continue;
      const std::uint32_t assigned = next_code[len]++;
      if (len > FAST_BITS) continue;
      const std::uint32_t reversed = reverse_bits(assigned, len);
      for (std::uint32_t i = reversed; i < (1u << FAST_BITS); i += 1u << len) {
        fast_[i] = static_cast<std::uint16_t>(s << 4 | len);
      }
    }
  }

  int decode_slowly(BitReader& reader) const {
    const std::uint64_t bits = reader.bits();
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= MAX_CODE_BITS; ++len) {
      code |= static_cast<int>((bits >> (len - 1)) & 1);
      const int count = counts_[len];
      if (code - first < count) {
        reader.consume(len);
        return sorted_[index + code - first];
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    malformed("code not in the table");
  }

  std::array<std::uint16_t, MAX_CODE_BITS + 1> counts_{};
  std::array<std::uint16_t, 288> sorted_{};
  std::array<std::uint16_t, 1u << FAST_BITS> fast_{};
};

constexpr std::array<std::uint8_t, 29> LENGTH_EXTRA_BITS = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                            2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> DIST_EXTRA_BITS = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                          6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// A skip table holds, for each FAST_BITS look-up, what the symbol there is and how many bits
// it takes together with its extra bits; 0 sends the walker to the slow path.
constexpr std::uint16_t SKIP_BITS = 0x3F;
constexpr std::uint16_t SKIP_LITERAL = 0x40;
constexpr std::uint16_t SKIP_LENGTH = 0x80;
constexpr std::uint16_t SKIP_END = 0x100;
constexpr std::uint16_t SKIP_DISTANCE = 0x200;
constexpr std::uint64_t FAST_MASK = (1u << FAST_BITS) - 1;
using SkipTable = std::array<std::uint16_t, 1u << FAST_BITS>;

constexpr std::array<std::uint8_t, 19> CODE_LENGTH_ORDER = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                            11, 4,  12, 3, 13, 2, 14, 1, 15};

class BlockWalker {
 public:
  explicit BlockWalker(std::span<const std::uint8_t> stream) : reader_(stream) {}

  DeflateEnd walk() {
    for (;;) {
      const std::uint64_t header = reader_.position();
      const bool final = reader_.take(1) != 0;
      switch (reader_.take(2)) {
        case 0: skip_stored_block(); break;
        case 1:
          use_fixed_codes();
          skip_coded_symbols();
          break;
        case 2:
          read_dynamic_codes();
          skip_coded_symbols();
          break;
        default: malformed("reserved block type");
      }
      if (final) return {header, reader_.position()};
    }
  }

 private:
  void skip_stored_block() {
    reader_.align_to_byte();
    const std::uint32_t length = reader_.take(16);
    if ((reader_.take(16) ^ 0xFFFF) != length) malformed("stored length check");
    reader_.skip(std::uint64_t{length} * 8);
  }

  void use_fixed_codes() {
    std::array<std::uint8_t, 320> lengths{};
    std::memset(lengths.data(), 8, 144);
    std::memset(lengths.data() + 144, 9, 112);
    std::memset(lengths.data() + 256, 7, 24);
    std::memset(lengths.data() + 280, 8, 8);
    std::memset(lengths.data() + 288, 5, 32);
    litlen_.build(lengths.data(), 288);
    dist_.build(lengths.data() + 288, 32);
    build_skip_tables();
  }

  void build_skip_tables() {
    for (std::size_t i = 0; i < litlen_skip_.size(); ++i) {
      const std::uint16_t entry = litlen_.fast_entry(i);
      const int symbol = entry >> 4;
      const int length = entry & 15;
      if (entry == 0 || symbol > MAX_LITLEN_SYMBOL) {
        litlen_skip_[i] = 0;
      } else if (symbol < END_OF_BLOCK) {
        litlen_skip_[i] = static_cast<std::uint16_t>(SKIP_LITERAL | length);
      } else if (symbol == END_OF_BLOCK) {
        litlen_skip_[i] = static_cast<std::uint16_t>(SKIP_END | length);
      } else {
        litlen_skip_[i] = static_cast<std::uint16_t>(
            SKIP_LENGTH | (length + LENGTH_EXTRA_BITS[static_cast<std::size_t>(symbol - 257)]));
      }
    }
    for (std::size_t i = 0; i < dist_skip_.size(); ++i) {
      const std::uint16_t entry = dist_.fast_entry(i);
      const int symbol = entry >> 4;
      dist_skip_[i] = entry == 0 || symbol > MAX_DIST_SYMBOL
                          ? 0
                          : static_cast<std::uint16_t>(
                                SKIP_DISTANCE | ((entry & 15) + DIST_EXTRA_BITS[static_cast<std::size_t>(symbol)]));
    }
  }

  void read_dynamic_codes() {
    const int litlen_count = static_cast<int>(reader_.take(5)) + 257;
    const int dist_count = static_cast<int>(reader_.take(5)) + 1;
    const int length_code_count = static_cast<int>(reader_.take(4)) + 4;
    std::array<std::uint8_t, 19> code_lengths{};
    for (int i = 0; i < length_code_count; ++i) {
      code_lengths[CODE_LENGTH_ORDER[i]] = static_cast<std::uint8_t>(reader_.take(3));
    }
    HuffmanCode length_code;
    length_code.build(code_lengths.data(), 19);
    std::array<std::uint8_t, 320> lengths{};
    for (int i = 0; i < litlen_count + dist_count;) {
      reader_.refill();
      const int symbol = length_code.decode(reader_);
      reader_.check();
      int repeat = 1;
      std::uint8_t value = static_cast<std::uint8_t>(symbol);
      if (symbol == 16) {
        if (i == 0) malformed("repeat without a previous length");
        value = lengths[i - 1];
        repeat = 3 + static_cast<int>(reader_.take(2));
      } else if (symbol == 17) {
        value = 0;
        repeat = 3 + static_cast<int>(reader_.take(3));
      } else if (symbol == 18) {
        value = 0;
        repeat = 11 + static_cast<int>(reader_.take(7));
      }
      if (i + repeat > litlen_count + dist_count) malformed("too many code lengths");
      std::memset(lengths.data() + i, value, static_cast<std::size_t>(repeat));
      i += repeat;
    }
    if (lengths[END_OF_BLOCK] == 0) malformed("no end-of-block code");
    litlen_.build(lengths.data(), litlen_count);
    dist_.build(lengths.data() + litlen_count, dist_count);
    build_skip_tables();
  }

  // Literals and length-distance pairs come in no predictable order, so both go the same way
  // without a branch on which it is: the distance look-up is made for a literal too and its
  // bits are then not counted. A full buffer (56 bits) holds a length code, its extra bits, a
  // distance code and its extra bits (at most 15 + 5 + 15 + 13 = 48). The reader is worked on
  // as a local copy, which the compiler keeps in registers; the rare slow paths get it back.
  void skip_coded_symbols() {
    BitReader reader = reader_;
    for (;;) {
      reader.refill();
      reader.check();
      const std::uint64_t bits = reader.bits();
      const std::uint16_t entry = litlen_skip_[bits & FAST_MASK];
      if ((entry & (SKIP_LITERAL | SKIP_LENGTH)) != 0) {
        const int taken = entry & SKIP_BITS;
        const std::uint16_t distance = dist_skip_[(bits >> taken) & FAST_MASK];
        const bool is_length = (entry & SKIP_LENGTH) != 0;
        if (!is_length || distance != 0) {
          reader.consume(taken + (is_length ? (distance & SKIP_BITS) : 0));
          continue;
        }
        reader.consume(taken);
        reader_ = reader;
        skip_distance();
        reader = reader_;
        continue;
      }
      if ((entry & SKIP_END) != 0) {
        reader.consume(entry & SKIP_BITS);
        break;
      }
      reader_ = reader;
      const bool end = skip_symbol_slowly();
      reader = reader_;
      if (end) break;
    }
    reader.check();
    reader_ = reader;
  }

  void skip_distance() {
    const std::uint16_t entry = dist_skip_[reader_.bits() & FAST_MASK];
    if (entry != 0) {
      reader_.consume(entry & SKIP_BITS);
      return;
    }
    const int distance = dist_.decode(reader_);
    if (distance > MAX_DIST_SYMBOL) malformed("invalid distance symbol");
    reader_.consume(DIST_EXTRA_BITS[static_cast<std::size_t>(distance)]);
  }

  // A code longer than the tables' look-up, or one that is not valid. Returns true at the
  // end of the block.
  bool skip_symbol_slowly() {
    const int symbol = litlen_.decode(reader_);
    if (symbol < END_OF_BLOCK) return false;
    if (symbol == END_OF_BLOCK) return true;
    if (symbol > MAX_LITLEN_SYMBOL) malformed("invalid length symbol");
    reader_.consume(LENGTH_EXTRA_BITS[static_cast<std::size_t>(symbol - 257)]);
    skip_distance();
    return false;
  }

  BitReader reader_;
  HuffmanCode litlen_;
  HuffmanCode dist_;
  SkipTable litlen_skip_{};
  SkipTable dist_skip_{};
};

}  // namespace

DeflateEnd find_deflate_end(std::span<const std::uint8_t> stream) { return BlockWalker(stream).walk(); }

std::size_t make_deflate_continuable(std::span<std::uint8_t> buffer, std::size_t length) {
  const DeflateEnd end = find_deflate_end(buffer.first(length));
  buffer[end.final_block_bit >> 3] &= static_cast<std::uint8_t>(~(1u << (end.final_block_bit & 7)));
  const std::size_t used = static_cast<std::size_t>((end.end_bit + 7) >> 3);
  if ((end.end_bit & 7) != 0) buffer[used - 1] &= static_cast<std::uint8_t>((1u << (end.end_bit & 7)) - 1);
  // The empty stored block: three zero header bits, zeros up to the byte boundary, then
  // LEN 0 and NLEN 0xFFFF.
  const std::size_t aligned = static_cast<std::size_t>((end.end_bit + 3 + 7) >> 3);
  if (aligned + 4 > buffer.size()) throw std::logic_error("no room to continue a deflate stream");
  std::memset(buffer.data() + used, 0, aligned - used);
  const std::uint8_t empty_stored[] = {0x00, 0x00, 0xFF, 0xFF};
  std::memcpy(buffer.data() + aligned, empty_stored, sizeof empty_stored);
  return aligned + sizeof empty_stored;
}

}  // namespace orvek::image
