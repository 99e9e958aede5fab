// Cuts an image already in sparse format into pieces as the flash path does: the image is
// checked through, then each piece is made, read through as the download reads it, and
// released. With "cut", the pieces are only made: their raw data stays in the file, and
// what is measured is the cutting itself.
// Usage: sparse_resplit_bench IMAGE MAX_PIECE_BYTES [cut]
// Prints: seconds=S pieces=N piece_bytes=B raw_bytes=R
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "image/sparseimage.h"
#include "image/sparseresplitter.h"
#include "readthrough.h"

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "cut") == 0)) {
    std::fprintf(stderr, "usage: %s IMAGE MAX_PIECE_BYTES [cut]\n", argv[0]);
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
  const SeriesTotals totals = read_through(*series, argc == 3);
  print_totals(start, totals);
}
