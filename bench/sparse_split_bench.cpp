// Splits an image into sparse pieces as the flash path does: each piece is made, read
// through as the download reads it, then released.
// Usage: sparse_split_bench IMAGE SPLIT_MIB
// Prints: seconds=S pieces=N piece_bytes=B raw_bytes=R
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "image/sparse.h"
#include "readthrough.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IMAGE SPLIT_MIB\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  std::ostringstream lines;  // the per-piece report lines are not what is measured
  auto series = orvek::image::sparseImgFile(argv[1], "", std::atoi(argv[2]), lines, lines);
  const SeriesTotals totals = read_through(*series);
  print_totals(start, totals);
}
