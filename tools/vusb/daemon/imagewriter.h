// Writes one downloaded buffer into a partition the way a bootloader does: Android sparse
// images at their own block offsets, gzip members carrying the "IG" extra field
// decompressed, anything else as raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "daemon/partition.h"

namespace vusb {

// Thrown when the device must answer FAIL; what() is the FAIL text.
class FlashRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ImageKind { Raw, Sparse, Gzip };

const char* ImageKindName(ImageKind kind);

// Returns the kind that the first bytes of `data` announce.
ImageKind DetectImageKind(const uint8_t* data, size_t size);

struct FlashOutcome {
  ImageKind kind;
  uint64_t offset;   // where the bytes landed (sparse: 0, the image carries its own offsets)
  uint64_t written;  // bytes put into the partition (sparse: blocks covered by RAW and FILL)
};

// Writes `data` into `partition`. Raw and gzip data land at `running_offset`, which then
// advances by the bytes written; sparse images leave it alone.
// Throws FlashRefused when the data is malformed or does not fit (nothing is written then,
// except for a gzip stream found corrupt halfway).
FlashOutcome FlashImage(Partition& partition, uint64_t& running_offset, const uint8_t* data, size_t size);

}  // namespace vusb
