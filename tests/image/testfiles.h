// Small helpers shared by the image tests: files, bytes, and peers (and the scratch folder of
// tests/support).
#pragma once

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "image/piece.h"
#include "support/scratchdir.h"

namespace orvek::image::testing {

using Bytes = std::vector<std::uint8_t>;

using orvek::testing::ScratchDir;

// The same count and seed give the same bytes on every platform, since the standard fixes the
// output of mt19937 and the words are split low byte first.
inline Bytes random_bytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes;
  // Whole words are appended, so the buffer can overshoot by up to 3 bytes before it is cut:
  // asking for 10 bytes produces 12.
  bytes.reserve(count + 3);
  while (bytes.size() < count) {
    std::uint32_t word = generator();
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  }
  bytes.resize(count);
  return bytes;
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

// A file of `size` bytes holding `runs` (offset, bytes) and holes elsewhere, as a file system
// tool leaves its free space; `dense` writes the zeros instead. Returns the file's bytes.
inline Bytes write_file_with_holes(const std::filesystem::path& path, std::uint64_t size,
                                   const std::vector<std::pair<std::uint64_t, Bytes>>& runs, bool dense) {
  // This copy is both the dense content and the returned reference. Runs must lie within size, as
  // the copy below does not check it; where runs overlap, the later one wins.
  Bytes image(size, 0);
  for (const auto& [offset, bytes] : runs)
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  if (dense) {
    write_file(path, image);
    return image;
  }
  // Empties the file first, so that growing it leaves one hole with no old data in it; only the
  // runs are then written.
  write_file(path, {});
  std::filesystem::resize_file(path, size);
  // Opened for reading as well as writing, because output mode alone would truncate the file and
  // lose the size just set.
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto& [offset, bytes] : runs) {
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  if (!file) throw std::runtime_error("cannot write " + path.string());
  return image;
}

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  // Stream buffer iterators pass every byte through, whereas formatted input would skip
  // whitespace.
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

inline Bytes read_all(ByteSource& source, std::size_t read_size = 1 << 20) {
  Bytes all;
  Bytes chunk(read_size);
  while (std::size_t got = source.read(chunk))
    all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
  return all;
}

// Whether the peer programs (gzip, zcat, simg2img) run from here: they are Linux programs, which
// a test under wine cannot start (the Windows end-to-end suites run them on the Linux side).
#ifdef _WIN32
constexpr bool PEERS_RUN_HERE = false;
#else
constexpr bool PEERS_RUN_HERE = true;
#endif

// Skips the rest of a test that is nothing but a peer's verdict where the peers cannot run.
#define ORVEK_SKIP_WITHOUT_PEERS() \
  if (!::orvek::image::testing::PEERS_RUN_HERE) GTEST_SKIP() << "the peer programs run on Linux only"

// Runs `command` in the shell: its exit status; its standard output into `output`. Where the
// peers cannot run (PEERS_RUN_HERE false) a call is a fault of the test: it throws.
#ifdef _WIN32
inline int run_command(const std::string& command, std::string* = nullptr) {
  throw std::logic_error("no peer programs here: " + command);
}
#else
inline int run_command(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    if (output != nullptr) output->append(buffer, got);
  }
  int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline void append_le16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Lowest byte first: 0x11223344 is appended as 44 33 22 11.
inline void append_le32(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Each byte is widened before its shift, as a high byte shifted by 24 would not fit a signed int.
// Reading past the end throws, so truncated test images show up as errors.
inline std::uint32_t load_le32(const Bytes& bytes, std::size_t offset) {
  return std::uint32_t{bytes.at(offset)} | std::uint32_t{bytes.at(offset + 1)} << 8 |
         std::uint32_t{bytes.at(offset + 2)} << 16 | std::uint32_t{bytes.at(offset + 3)} << 24;
}

}  // namespace orvek::image::testing
