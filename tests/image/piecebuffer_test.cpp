#include "image/piecebuffer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "image/imagefile.h"
#include "testfiles.h"

namespace orvek::image {
namespace {

using namespace orvek::image::testing;

constexpr std::size_t PAGE = 4096;

Bytes slice(const Bytes& bytes, std::size_t offset, std::size_t length) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
               bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// A piece of header bytes in memory, a run of the file, more bytes in memory, another run.
struct MixedPiece {
  Bytes expected;
  PieceBuffer piece;
};

void fill_mixed(MixedPiece& mixed, const std::shared_ptr<const ImageFile>& file, const Bytes& data) {
  const Bytes head = random_bytes(100, 1), middle = random_bytes(12, 2);
  mixed.piece.append(head);
  mixed.piece.append_from_file(file, PAGE, 3 * PAGE);
  mixed.piece.append(middle);
  mixed.piece.append_from_file(file, 6 * PAGE, 2 * PAGE);
  mixed.expected = concat({head, slice(data, PAGE, 3 * PAGE), middle, slice(data, 6 * PAGE, 2 * PAGE)});
}

// Bytes in memory are lent in place; bytes of the file never are (a mapping of a file cut
// short would fault whoever touches it), so the caller reads them.
TEST(PieceBuffer, LendsBytesWithinOneRunInMemoryAndReadsTheRest) {
  ScratchDir dir;
  const Bytes data = random_bytes(8 * PAGE, 13);
  write_file(dir / "image", data);
  auto file = std::make_shared<const ImageFile>(dir / "image");
  struct Case {
    const char* name;
    std::vector<std::size_t> steps;  // each step: view when it can, else read
    std::vector<bool> lent;          // whether each step was lent in place
  };
  const Case cases[] = {
      {"whole runs", {100, 3 * PAGE, 12, 2 * PAGE}, {true, false, true, false}},
      {"steps across runs are read", {50, 100, 3 * PAGE - 50, 12 + 2 * PAGE}, {true, false, false, false}},
      {"steps inside a file run",
       {100, PAGE, PAGE, PAGE, 12, PAGE, PAGE},
       {true, false, false, false, true, false, false}},
      {"the whole piece at once", {100 + 5 * PAGE + 12}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MixedPiece mixed;
    fill_mixed(mixed, file, data);
    Bytes got;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto view = mixed.piece.view(c.steps[i]);
      EXPECT_EQ(view.has_value(), c.lent[i]) << "step " << i;
      if (view) {
        got.insert(got.end(), view->begin(), view->end());
      } else {
        Bytes step(c.steps[i]);
        ASSERT_EQ(mixed.piece.read(step), step.size());
        got.insert(got.end(), step.begin(), step.end());
      }
    }
    EXPECT_EQ(got, mixed.expected);
    EXPECT_FALSE(mixed.piece.view(1).has_value());
    EXPECT_EQ(mixed.piece.read(std::span(got).first(1)), 0u);
  }
}

// A piece read after its image was cut short fails with the image's name (the ways a file
// can change are ImageFile's tests).
TEST(PieceBuffer, ImageChangedWhileAPieceIsSentFailsTheRead) {
  ScratchDir dir;
  const Bytes data = random_bytes(8 * PAGE, 14);
  write_file(dir / "image", data);
  auto file = std::make_shared<const ImageFile>(dir / "image");
  MixedPiece mixed;
  fill_mixed(mixed, file, data);
  Bytes first(100 + PAGE);
  ASSERT_EQ(mixed.piece.read(first), first.size());
  EXPECT_EQ(first, slice(mixed.expected, 0, first.size()));
  std::filesystem::resize_file(dir / "image", 5 * PAGE);
  Bytes rest(mixed.expected.size() - first.size());
  try {
    mixed.piece.read(rest);
    FAIL() << "no error";
  } catch (const ImageChangedError& error) {
    EXPECT_EQ(std::string(error.what()), "file " + (dir / "image").string() + " changed while it was being flashed");
  }
}

}  // namespace
}  // namespace orvek::image
