// Cuts an image already in sparse format into pieces as the flash path does: the image is
// checked through, then each piece is made, read through to its last byte in 1 MiB steps as
// the download reads it (bytes the piece lends in place are copied once, as the transfer
// copies them; others are read), then released.
// Usage: sparse_resplit_bench IMAGE MAX_PIECE_BYTES
// Prints: seconds=S pieces=N piece_bytes=B raw_bytes=R
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "image/sparseimage.h"
#include "image/sparseresplitter.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IMAGE MAX_PIECE_BYTES\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto image = orvek::image::SparseImage::open(argv[1]);
  if (!image) {
    std::fprintf(stderr, "%s is not a sparse image\n", argv[1]);
    return 1;
  }
  std::ostringstream lines;  // the per-piece report lines are not what is measured
  auto series = orvek::image::resplit_sparse_image(*image, std::strtoull(argv[2], nullptr, 10), lines);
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
