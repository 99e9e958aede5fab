/*
 * Turns one downloaded buffer into partition contents. FlashImage looks at the first bytes and
 * picks one of three paths: sparse chunks go to the block offsets they count up to, gzip members
 * are inflated and then written, and the rest is copied raw. Each path measures its output against
 * the partition before writing. Sparse chunks are also walked, and gzip members inflated, before
 * the first write, so malformed data throws FlashRefused with the partition untouched. Gzip and
 * raw data start at the caller's running_offset and advance it only after success.
 */
#include "daemon/imagewriter.h"

#include "daemon/hugebuffer.h"

#include <libdeflate.h>
#include <algorithm>
#include <cstring>
#include <vector>

namespace vusb {
namespace {

constexpr uint32_t kSparseMagic = 0xed26ff3a;
constexpr uint16_t kChunkRaw = 0xcac1;
constexpr uint16_t kChunkFill = 0xcac2;
constexpr uint16_t kChunkDontCare = 0xcac3;
constexpr uint16_t kChunkCrc32 = 0xcac4;
constexpr size_t kSparseHeaderSize = 28;
constexpr size_t kChunkHeaderSize = 12;
constexpr size_t kGzipFixedHeader = 10;

// Assembled byte by byte because the formats are little-endian and their fields may sit at
// unaligned addresses.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

struct SparseHeader {
  size_t header_size;
  size_t chunk_header_size;
  uint32_t block_size;
  uint32_t total_blocks;
  uint32_t total_chunks;
};

// The length is checked before any field is read. Larger header sizes than the known ones are
// accepted, and the walker steps by the declared sizes, so extra header fields are skipped.
SparseHeader ReadSparseHeader(const uint8_t* data, size_t size) {
  if (size < kSparseHeaderSize) throw FlashRefused("sparse header truncated");
  SparseHeader header{Le16(data + 8), Le16(data + 10), Le32(data + 12), Le32(data + 16), Le32(data + 20)};
  if (Le16(data + 4) != 1) throw FlashRefused("unsupported sparse major version");
  if (header.header_size < kSparseHeaderSize || header.chunk_header_size < kChunkHeaderSize ||
      header.header_size > size) {
    throw FlashRefused("bad sparse header sizes");
  }
  // Fill chunks repeat a 4-byte pattern, so a block must hold a whole number of patterns.
  if (header.block_size == 0 || header.block_size % 4 != 0) throw FlashRefused("bad sparse block size");
  return header;
}

// Walks the chunks; with `partition` null it only checks them.
void WalkSparseChunks(const SparseHeader& header, const uint8_t* data, size_t size, Partition* partition) {
  // `pos` never passes `size`: the header was checked to fit and each chunk's total is checked
  // against what is left, so `size - pos` cannot wrap.
  size_t pos = header.header_size;
  uint64_t block = 0;
  for (uint32_t i = 0; i < header.total_chunks; ++i) {
    if (size - pos < header.chunk_header_size) throw FlashRefused("sparse chunk header truncated");
    const uint8_t* chunk = data + pos;
    uint16_t type = Le16(chunk);
    uint64_t blocks = Le32(chunk + 4);
    uint64_t total = Le32(chunk + 8);
    // This wraps when total is smaller than the chunk header, but the next line refuses that case
    // before `body` is used.
    uint64_t body = total - header.chunk_header_size;
    if (total < header.chunk_header_size || total > size - pos) throw FlashRefused("sparse chunk truncated");
    // Both factors come from 32-bit fields, so the 64-bit product cannot overflow. A raw chunk of
    // 2 blocks of 4096 bytes gives 8192, and with a 12-byte chunk header its total must be 8204.
    uint64_t bytes = blocks * header.block_size;
    uint64_t offset = block * header.block_size;
    const uint8_t* payload = chunk + header.chunk_header_size;
    switch (type) {
      case kChunkRaw:
        if (body != bytes) throw FlashRefused("sparse raw chunk size mismatch");
        if (partition) partition->Write(offset, payload, bytes);
        break;
      case kChunkFill:
        if (body != 4) throw FlashRefused("sparse fill chunk size mismatch");
        if (partition) partition->Fill(offset, bytes, Le32(payload));
        break;
      case kChunkDontCare:
        if (body != 0) throw FlashRefused("sparse don't-care chunk size mismatch");
        break;
      case kChunkCrc32:
        if (body != 4) throw FlashRefused("sparse crc chunk size mismatch");
        // A checksum chunk covers no output, so its block count must not shift the offset of the
        // chunks after it.
        blocks = 0;
        break;
      default: throw FlashRefused("unknown sparse chunk type");
    }
    block += blocks;
    // On the writing pass this comes after the chunk's write; it protects the partition because
    // the checking pass has already gone through every chunk.
    if (block > header.total_blocks) throw FlashRefused("sparse chunks exceed the image size");
    pos += total;
  }
}

FlashOutcome FlashSparse(Partition& partition, const uint8_t* data, size_t size) {
  SparseHeader header = ReadSparseHeader(data, size);
  // Together with the walker's limit of total_blocks this keeps every chunk inside the partition.
  // 262144 blocks of 4096 bytes, for example, need 1 GiB.
  if (uint64_t{header.total_blocks} * header.block_size > partition.size()) {
    throw FlashRefused("image too large for partition");
  }
  // The first walk has no partition and only validates; the second repeats the same steps and
  // writes.
  WalkSparseChunks(header, data, size, nullptr);
  WalkSparseChunks(header, data, size, &partition);
  return {ImageKind::Sparse, 0, uint64_t{header.total_blocks} * header.block_size};
}

// The size of the member starting at `data`, taken from its "IG" subfield, or 0 when absent.
uint32_t IgMemberSize(const uint8_t* data, size_t size) {
  // Needs the 10 fixed bytes plus the 2-byte extra length, the gzip magic, the deflate method and
  // the flag that says an extra field is present.
  if (size < kGzipFixedHeader + 2 || data[0] != 0x1f || data[1] != 0x8b || data[2] != 8 || (data[3] & 0x04) == 0) {
    return 0;
  }
  size_t extra_size = Le16(data + 10);
  if (size < kGzipFixedHeader + 2 + extra_size) return 0;
  const uint8_t* field = data + kGzipFixedHeader + 2;
  const uint8_t* end = field + extra_size;
  // Each subfield is two id bytes, a 2-byte length and its data. One with 6 bytes of data moves
  // `field` on by 10; a length running past the extra field ends the search with 0.
  while (end - field >= 4) {
    size_t field_size = Le16(field + 2);
    if (static_cast<size_t>(end - field - 4) < field_size) return 0;
    if (field[0] == 'I' && field[1] == 'G' && field_size == 4) return Le32(field + 4);
    field += 4 + field_size;
  }
  return 0;
}

// Adds up the sizes in the member trailers without inflating. It also proves that the members
// follow one another exactly to the end of the data, which InflateMembers relies on.
uint64_t GzipOutputSize(const uint8_t* data, size_t size) {
  uint64_t total = 0;
  size_t pos = 0;
  while (pos < size) {
    uint32_t member = IgMemberSize(data + pos, size - pos);
    // 18 bytes is the least a member can take, header plus trailer. The lower bound also catches
    // the 0 of a missing subfield, which would otherwise leave `pos` standing still forever.
    if (member < kGzipFixedHeader + 8 || member > size - pos) throw FlashRefused("malformed gzip member");
    total += Le32(data + pos + member - 4);
    pos += member;
  }
  return total;
}

// Libdeflate's decompressor owned for the call.
struct Decompressor {
  Decompressor() : handle(libdeflate_alloc_decompressor()) {
    if (handle == nullptr) throw FlashRefused("inflate unavailable");
  }
  ~Decompressor() { libdeflate_free_decompressor(handle); }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
  libdeflate_decompressor* handle;
};

bool AllZero(const uint8_t* data, size_t size) {
  // If the first byte is zero and every byte equals the one after it, all are zero. Testing for
  // size 0 first avoids reading data[0] of an empty range.
  return size == 0 || (data[0] == 0 && std::memcmp(data, data + 1, size - 1) == 0);
}

// Writes `data` at `offset`, turning runs of zeros into holes: an emulated device should cost
// the machine as little as it can, since on a bench the device's work is not the host's.
void WriteSparsely(Partition& partition, uint64_t offset, const uint8_t* data, size_t size) {
  constexpr size_t kStep = 1 << 20;
  for (size_t done = 0; done < size;) {
    size_t step = std::min(kStep, size - done);
    // Zeros cannot simply be skipped, since the partition may hold older data there. A step counts
    // as zero only as a whole: 2.5 MiB is judged as pieces of 1, 1 and 0.5 MiB.
    if (AllZero(data + done, step)) {
      partition.Fill(offset + done, step, 0);
    } else {
      partition.Write(offset + done, data + done, step);
    }
    done += step;
  }
}

// Inflates the members of `data` one at a time, each whole and checked (CRC-32 and size),
// and hands each member's bytes, with the partition offset they belong at, to `take`.
template <typename Take>
void InflateMembers(const uint8_t* data, size_t size, uint64_t offset, Take take) {
  // Never destroyed: client threads may still flash while the daemon leaves.
  static HugePageBufferPool* const inflate_buffers = new HugePageBufferPool;
  Decompressor decompressor;
  // Goes back to the pool when the call ends, also when it ends by an exception.
  PooledBuffer out(*inflate_buffers);
  for (size_t pos = 0; pos < size;) {
    // No bounds checks here: the caller must have run GzipOutputSize over the same data first.
    uint32_t member = IgMemberSize(data + pos, size - pos);
    uint32_t member_output = Le32(data + pos + member - 4);
    out->Reserve(member_output);
    size_t consumed = 0;
    size_t produced = 0;
    libdeflate_result result = libdeflate_gzip_decompress_ex(decompressor.handle, data + pos, member, out->data(),
                                                             member_output, &consumed, &produced);
    // The trailer's size and the subfield's member size are only claims until now; both must match
    // what the decompressor really used and made.
    if (result != LIBDEFLATE_SUCCESS || consumed != member || produced != member_output) {
      throw FlashRefused("corrupt gzip data");
    }
    take(offset, out->data(), produced);
    offset += produced;
    pos += member;
  }
}

// Every member of a download is checked before any of it is written, so that corrupt data
// leaves the partition as it was. A download of one member (what a flasher sends) is
// inflated once; one of several is inflated twice, first only to check it.
FlashOutcome FlashGzip(Partition& partition, uint64_t& running_offset, const uint8_t* data, size_t size) {
  uint64_t expected = GzipOutputSize(data, size);
  if (running_offset + expected > partition.size()) throw FlashRefused("image too large for partition");
  // Equal sizes mean a single member, which InflateMembers verifies in full before handing it
  // over, so the extra checking pass is needed only for several.
  if (IgMemberSize(data, size) != size)
    InflateMembers(data, size, running_offset, [](uint64_t, const uint8_t*, size_t) {});
  InflateMembers(data, size, running_offset, [&](uint64_t offset, const uint8_t* bytes, size_t length) {
    WriteSparsely(partition, offset, bytes, length);
  });
  // Records the starting offset, so it must be built before running_offset moves.
  FlashOutcome outcome{ImageKind::Gzip, running_offset, expected};
  running_offset += expected;
  return outcome;
}

}  // namespace

const char* ImageKindName(ImageKind kind) {
  switch (kind) {
    case ImageKind::Sparse: return "sparse";
    case ImageKind::Gzip: return "gzip";
    case ImageKind::Raw: break;
  }
  return "raw";
}

ImageKind DetectImageKind(const uint8_t* data, size_t size) {
  if (size >= 4 && Le32(data) == kSparseMagic) return ImageKind::Sparse;
  // A gzip file without the "IG" subfield counts as raw and is written still compressed.
  if (IgMemberSize(data, size) != 0) return ImageKind::Gzip;
  return ImageKind::Raw;
}

FlashOutcome FlashImage(Partition& partition, uint64_t& running_offset, const uint8_t* data, size_t size) {
  switch (DetectImageKind(data, size)) {
    case ImageKind::Sparse: return FlashSparse(partition, data, size);
    case ImageKind::Gzip: return FlashGzip(partition, running_offset, data, size);
    case ImageKind::Raw: break;
  }
  // Compared by subtraction, after making sure it cannot go below zero, so that a huge size cannot
  // wrap the sum and pass.
  if (running_offset > partition.size() || size > partition.size() - running_offset) {
    throw FlashRefused("image too large for partition");
  }
  partition.Write(running_offset, data, size);
  FlashOutcome outcome{ImageKind::Raw, running_offset, size};
  running_offset += size;
  return outcome;
}

}  // namespace vusb
