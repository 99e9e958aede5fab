// Splits an image into sparse pieces as the flash path does: each piece is made, read
// through to its last byte in 1 MiB steps as the download reads it (bytes the piece lends
// in place are copied once, as the transfer copies them; others are read), then released.
// Usage: sparse_split_bench IMAGE SPLIT_MIB
// Prints: seconds=S pieces=N piece_bytes=B raw_bytes=R
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "image/sparse.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IMAGE SPLIT_MIB\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  std::ostringstream lines;  // the per-piece report lines are not what is measured
  auto series = orvek::image::sparseImgFile(argv[1], "", std::atoi(argv[2]), lines, lines);
  std::vector<std::uint8_t> buffer(1 << 20);
  std::uint64_t pieces = 0, piece_bytes = 0, raw_bytes = 0;
  while (auto piece = series->next()) {
    for (std::uint64_t left = piece->data->size(); left > 0;) {
      const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      if (auto bytes = piece->data->view(step)) {
        std::memcpy(buffer.data(), bytes->data(), step);
      } else if (piece->data->read(std::span(buffer).first(step)) != step) {
        std::fprintf(stderr, "piece shorter than its size\n");
        return 1;
      }
      left -= step;
      piece_bytes += step;
    }
    raw_bytes += piece->raw_size;
    ++pieces;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("seconds=%.3f pieces=%llu piece_bytes=%llu raw_bytes=%llu\n", seconds,
              static_cast<unsigned long long>(pieces), static_cast<unsigned long long>(piece_bytes),
              static_cast<unsigned long long>(raw_bytes));
}
