// Runs the gzip chunk pipeline as the flash path does (each chunk read through in 1 MiB
// reads, then released), or measures the reference size of single-stream zlib.
// Usage: gzip_pipeline_bench pipeline IMAGE CHUNK_BYTES LEVEL [SLOW]
//          SLOW: the reader pauses before its second chunk long enough for the queue to
//          fill and the producer to wait with a fourth chunk (worst case for memory).
//        gzip_pipeline_bench zlib IMAGE CHUNK_BYTES LEVEL
//          one zlib deflate stream per chunk, two chunks at a time.
// Prints: seconds=S raw_bytes=R compressed_bytes=C
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image/gzipparse.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int run_pipeline(const char* image, std::uint64_t chunk, int level, bool slow) {
  const auto start = Clock::now();
  std::ostringstream lines;
  auto series = orvek::image::split_flash_zip_to_gzip(image, chunk, level, lines);
  std::vector<std::uint8_t> buffer(1 << 20);
  std::uint64_t raw = 0, compressed = 0, items = 0;
  double first_item = 0;
  while (auto piece = series->next()) {
    if (items == 0) first_item = since(start);
    if (slow && items == 1) {
      std::this_thread::sleep_for(std::chrono::duration<double>(4 * first_item + 2));
    }
    while (std::size_t got = piece->data->read(buffer)) compressed += got;
    raw += piece->raw_size;
    ++items;
  }
  std::printf("seconds=%.3f raw_bytes=%llu compressed_bytes=%llu\n", since(start), static_cast<unsigned long long>(raw),
              static_cast<unsigned long long>(compressed));
  return 0;
}

std::uint64_t zlib_size(const std::vector<std::uint8_t>& data, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  const std::uint64_t size = z.total_out + 28;  // as a gzip member with the same header
  deflateEnd(&z);
  return size;
}

int run_zlib(const char* image, std::uint64_t chunk, int level) {
  const auto start = Clock::now();
  std::ifstream file(image, std::ios::binary);
  std::mutex read_lock;
  std::uint64_t raw = 0, compressed = 0;
  auto worker = [&] {
    for (;;) {
      std::vector<std::uint8_t> data(chunk);
      {
        std::lock_guard lock(read_lock);
        file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(chunk));
        data.resize(static_cast<std::size_t>(file.gcount()));
        raw += data.size();
      }
      if (data.empty()) return;
      const std::uint64_t size = zlib_size(data, level);
      std::lock_guard lock(read_lock);
      compressed += size;
    }
  };
  std::thread helper(worker);
  worker();
  helper.join();
  std::printf("seconds=%.3f raw_bytes=%llu compressed_bytes=%llu\n", since(start), static_cast<unsigned long long>(raw),
              static_cast<unsigned long long>(compressed));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s pipeline|zlib IMAGE CHUNK_BYTES LEVEL [SLOW]\n", argv[0]);
    return 2;
  }
  const std::uint64_t chunk = std::strtoull(argv[3], nullptr, 10);
  const int level = std::atoi(argv[4]);
  if (std::strcmp(argv[1], "zlib") == 0) return run_zlib(argv[2], chunk, level);
  return run_pipeline(argv[2], chunk, level, argc > 5 && std::strcmp(argv[5], "SLOW") == 0);
}
