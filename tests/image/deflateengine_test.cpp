#include "image/deflateengine.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <random>
#include <string>

#include "deflatetestutil.h"

namespace orvek::image {
namespace {

using namespace orvek::image::testing;

// Bytes made the way LZ77 sees programs: literals of a small alphabet and long copies of
// what came shortly before. ISA-L compresses them close to zlib's size (smaller, in fact),
// where it stays 5 % above zlib on text_bytes.
Bytes repeats_bytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes out;
  out.reserve(count + 128);
  while (out.size() < count) {
    const std::uint32_t choice = generator();
    if (out.size() > 1024 && choice % 2 == 0) {
      const std::size_t length = 16 + (choice >> 4) % 112;
      const std::size_t from = out.size() - 1 - generator() % 16384 % (out.size() - 1);
      for (std::size_t i = 0; i < length; ++i) out.push_back(out[from + i]);
    } else {
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(generator() % 16));
    }
  }
  out.resize(count);
  return out;
}

Bytes deflated(DeflateEngine& engine, const Bytes& data, bool final) {
  ByteBuffer out;
  const std::size_t length = engine.deflate(data, final, out);
  return Bytes(out.writable().begin(), out.writable().begin() + static_cast<std::ptrdiff_t>(length));
}

Bytes libdeflate_level_one(const Bytes& data) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
  Bytes out(libdeflate_deflate_compress_bound(compressor, data.size()));
  out.resize(libdeflate_deflate_compress(compressor, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(compressor);
  return out;
}

// Runs that are not final must end on a byte boundary without a final block, whichever
// library made them, so that the next run's stream continues them.
TEST(DeflateEngine, RunsJoinIntoOneStreamWhicheverLibraryMadeThem) {
  const Bytes zeros(3 << 20, 0);
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"repeats", repeats_bytes(700000, 1)},
      {"text", text_bytes(500000, 2)},
      {"random, stored", random_bytes(300000, 3)},
      {"zero blocks between data", concat({repeats_bytes(100000, 4), zeros, text_bytes(70000, 5)})},
      {"short", text_bytes(5000, 6)},
  };
  for (const int level : {0, 1, 2, 3, 6, 9}) {
    DeflateEngine engine(level);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
      const Bytes head = deflated(engine, c.data, false);
      const Bytes middle = deflated(engine, c.data, false);
      const Bytes tail = deflated(engine, c.data, true);
      EXPECT_TRUE(zlib_inflate(concat({head, middle, tail})) == concat({c.data, c.data, c.data}));
      EXPECT_TRUE(zlib_inflate(tail) == c.data);
      EXPECT_THROW(zlib_inflate(head), std::runtime_error);  // not final
    }
  }
}

// A compressor that keeps state from one run to the next would give other bytes for the
// same data (still valid, but a store of compressed chunks could no longer trust them).
TEST(DeflateEngine, SameDataGivesTheSameStreamWhateverCameBefore) {
  const Bytes data = concat({repeats_bytes(300000, 7), text_bytes(200000, 8)});
  for (const int level : {1, 2, 3, 6}) {
    SCOPED_TRACE(level);
    DeflateEngine fresh(level);
    DeflateEngine used(level);
    deflated(used, text_bytes(400000, 9), false);
    deflated(used, repeats_bytes(400000, 10), true);
    for (const bool final : {false, true}) EXPECT_EQ(deflated(used, data, final), deflated(fresh, data, final));
  }
}

TEST(DeflateEngine, RunsGoToIsaLOnlyWhereItsSizeIsCloseToZlibs) {
  DeflateEngine engine(2);
  // Text comes out of ISA-L more than 3 % above zlib's size: libdeflate's level 1 takes it.
  const Bytes text = text_bytes(400000, 11);
  EXPECT_EQ(deflated(engine, text, true), libdeflate_level_one(text));
  // ISA-L takes the rest, and its stream stays within 3 % of zlib's.
  const Bytes repeats = repeats_bytes(400000, 12);
  const Bytes stream = deflated(engine, repeats, true);
  EXPECT_NE(stream, libdeflate_level_one(repeats));
  EXPECT_TRUE(zlib_inflate(stream) == repeats);
  EXPECT_LE(static_cast<double>(stream.size()), static_cast<double>(zlib_deflate(repeats, 2).size()) * 1.03);
}

TEST(DeflateEngine, RefusesLevelsOutsideZeroToNine) {
  for (const int level : {-1, 10}) {
    SCOPED_TRACE(level);
    EXPECT_THROW(DeflateEngine{level}, std::invalid_argument);
    EXPECT_THROW(DeflateEngine::identity(level), std::invalid_argument);
  }
}

}  // namespace
}  // namespace orvek::image
