/*
 * Checks two ways of getting at a file's bytes without loading it whole: a movable window that
 * lends ranges by offset, and a piece that strings together memory and file runs and is consumed
 * from front to back. Both are compared with the random data written to a scratch file. Two tests
 * shorten that file while it is in use, and expect an exception instead of a crash or wrong bytes.
 */
#include "image/filewindow.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "image/imagefile.h"
#include "image/piecebuffer.h"
#include "testfiles.h"

namespace orvek::image {
namespace {

using namespace orvek::image::testing;

// The shortened-file test spells out 3 * PAGE as 12288 in its expected message, so the two must
// change together.
constexpr std::size_t PAGE = 4096;

// Copies the range; offset + length must not exceed the size, as nothing checks it here.
Bytes slice(const Bytes& bytes, std::size_t offset, std::size_t length) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
               bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// Each TEST_P below runs once per read order, which GetParam() hands to the window's constructor.
class FileWindowOrders : public ::testing::TestWithParam<ReadOrder> {};

// A window kept for a sequential reader maps ahead; one read out of order must still be
// right, only slower.
TEST_P(FileWindowOrders, LendsTheFilesBytesWhereverTheWindowHasToMove) {
  ScratchDir dir;
  const Bytes data = random_bytes(10 * PAGE + 123, 11);
  write_file(dir / "file", data);
  ImageFile file(dir / "file");
  FileWindow window(file.fd(), file.path(), 2 * PAGE, GetParam());  // small, so that it moves often
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::size_t length;
  };
  // One window serves these cases in turn, so their order matters: each starts from where the
  // previous one left it. With 8192-byte windows, the third covers bytes 8182 to 8201 and crosses
  // the edge at 8192, and the fourth then goes back to byte 5.
  const Case cases[] = {
      {"first bytes", 0, 100},
      {"inside the same window", 200, PAGE},
      {"across the window's end", 2 * PAGE - 10, 20},
      {"back before the window", 5, 7},
      {"not on a page boundary, longer than a window", PAGE + 1, 5 * PAGE},
      {"the last bytes of the last, partial page", 10 * PAGE, 123},
      {"one byte at the very end", 10 * PAGE + 122, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = window.bytes(c.offset, c.length);
    ASSERT_EQ(bytes.size(), c.length);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), slice(data, c.offset, c.length));
  }
  // An empty range right at the end of the file is valid and gives an empty result, not an error.
  EXPECT_TRUE(window.bytes(data.size(), 0).empty());
}

TEST_P(FileWindowOrders, ReadsAFileThroughInOrderWhateverTheStep) {
  ScratchDir dir;
  const Bytes data = random_bytes(37 * PAGE + 5, 15);
  write_file(dir / "file", data);
  ImageFile file(dir / "file");
  for (const std::size_t step : {std::size_t{1000}, PAGE, 3 * PAGE + 7}) {
    SCOPED_TRACE(step);
    FileWindow window(file.fd(), file.path(), 4 * PAGE + 100, GetParam());  // windows off the pages
    Bytes got;
    for (std::uint64_t at = 0; at < data.size(); at += step) {
      // The last step is cut to what remains: the file has 151557 bytes, so steps of 1000 end with
      // 557 and steps of PAGE with 5.
      const auto bytes = window.bytes(at, std::min<std::size_t>(step, data.size() - at));
      got.insert(got.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(got, data);
  }
}

// Any order other than Any is named Sequential, so a third value would produce a duplicate test
// name, which GoogleTest rejects.
INSTANTIATE_TEST_SUITE_P(ReadOrders, FileWindowOrders, ::testing::Values(ReadOrder::Any, ReadOrder::Sequential),
                         [](const auto& order) { return order.param == ReadOrder::Any ? "Any" : "Sequential"; });

TEST(FileWindow, FileCutShortIsAnErrorNamingItInsteadOfAFault) {
  ScratchDir dir;
  const Bytes data = random_bytes(8 * PAGE, 12);
  write_file(dir / "file", data);
  ImageFile file(dir / "file");
  FileWindow window(file.fd(), file.path(), 2 * PAGE, ReadOrder::Sequential);
  EXPECT_EQ(window.bytes(5 * PAGE, PAGE)[0], data[5 * PAGE]);  // the next window mapped ahead
  EXPECT_EQ(window.bytes(7 * PAGE, PAGE)[0], data[7 * PAGE]);  // mapped while whole
  std::filesystem::resize_file(dir / "file", 3 * PAGE);
  try {
    // This range was lent a moment ago, so the file's length has to be looked at again even when
    // the window already covers the request. Touching a mapped page past the end would raise
    // SIGBUS.
    window.bytes(7 * PAGE, PAGE);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "file " + (dir / "file").string() + " became shorter (12288 bytes) while it was being read");
  }
  // Byte 12287 still exists but 12288 does not: a range partly past the end fails as a whole.
  EXPECT_THROW(window.bytes(3 * PAGE - 1, 2), std::runtime_error);
  const auto kept = window.bytes(PAGE, PAGE);  // what the file still holds is still there
  EXPECT_EQ(Bytes(kept.begin(), kept.end()), slice(data, PAGE, PAGE));
}

// A piece of header bytes in memory, a run of the file, more bytes in memory, another run.
struct MixedPiece {
  Bytes expected;
  PieceBuffer piece;
};

// The piece comes to 100 + 12288 + 12 + 8192 = 20592 bytes. The file runs skip pages 0, 4 and 5,
// so a wrong file offset shows up in the comparison.
void fill_mixed(MixedPiece& mixed, const std::shared_ptr<const ImageFile>& file, const Bytes& data) {
  const Bytes head = random_bytes(100, 1), middle = random_bytes(12, 2);
  mixed.piece.append(head);
  mixed.piece.append_from_file(file, PAGE, 3 * PAGE);
  mixed.piece.append(middle);
  mixed.piece.append_from_file(file, 6 * PAGE, 2 * PAGE);
  mixed.expected = concat({head, slice(data, PAGE, 3 * PAGE), middle, slice(data, 6 * PAGE, 2 * PAGE)});
}

TEST(PieceBuffer, LendsBytesWithinOneRunAndReadsTheRest) {
  ScratchDir dir;
  const Bytes data = random_bytes(8 * PAGE, 13);
  write_file(dir / "image", data);
  auto file = std::make_shared<const ImageFile>(dir / "image");
  struct Case {
    const char* name;
    std::vector<std::size_t> steps;  // each step: view when it can, else read
    std::vector<bool> lent;          // whether each step was lent in place
  };
  // In the second case, 50 bytes come from the head, the next 100 take its other 50 and 50 of the
  // file, the third step finishes that file run, and the last spans the middle and the second run.
  const Case cases[] = {
      {"whole runs", {100, 3 * PAGE, 12, 2 * PAGE}, {true, true, true, true}},
      {"steps across runs are read", {50, 100, 3 * PAGE - 50, 12 + 2 * PAGE}, {true, false, true, false}},
      {"steps inside a file run", {100, PAGE, PAGE, PAGE, 12, PAGE, PAGE}, {true, true, true, true, true, true, true}},
      {"the whole piece at once", {100 + 5 * PAGE + 12}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MixedPiece mixed;
    fill_mixed(mixed, file, data);
    Bytes got;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // A view that is granted moves the piece forward; one that is refused must leave it in
      // place, because the read below takes those same bytes.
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
    // Once used up, the piece lends nothing and reads 0 bytes without throwing.
    EXPECT_FALSE(mixed.piece.view(1).has_value());
    EXPECT_EQ(mixed.piece.read(std::span(got).first(1)), 0u);
  }
}

TEST(PieceBuffer, ImageCutShortWhileAPieceIsSentFailsTheRead) {
  ScratchDir dir;
  const Bytes data = random_bytes(8 * PAGE, 14);
  write_file(dir / "image", data);
  auto file = std::make_shared<const ImageFile>(dir / "image");
  MixedPiece mixed;
  fill_mixed(mixed, file, data);
  Bytes first(100 + PAGE);
  ASSERT_EQ(mixed.piece.read(first), first.size());
  // The head and page 1 are already read. Pages 2 and 3 survive the cut to five pages, so it is
  // the second file run, pages 6 and 7, that makes the read fail.
  std::filesystem::resize_file(dir / "image", 5 * PAGE);
  Bytes rest(mixed.expected.size() - first.size());
  EXPECT_THROW(mixed.piece.read(rest), std::runtime_error);
}

}  // namespace
}  // namespace orvek::image
