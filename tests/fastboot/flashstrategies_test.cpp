// The buffer-size reading, the time limits of the flashing paths and the switches that choose
// them, byte for byte against a scripted transport. The splitting itself is tested end to end
// against the virtual USB lab.
#include "fastboot/flashstrategies.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "fastboot/downloadsize.h"
#include "fastboot/memorysource.h"
#include "scriptedtransport.h"
#include "support/scratchdir.h"

namespace orvek::fastboot {
namespace {

using testing::ScriptedTransport;
using namespace std::string_literals;

// Text written from two threads at once (the gzip producer prints its own lines), kept whole.
// The lock is recursive: the buffer's own write calls overflow when it runs out of room.
class LockedText : public std::stringbuf {
 public:
  std::string text() {
    const std::lock_guard guard(lock_);
    return str();
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::lock_guard guard(lock_);
    return std::stringbuf::xsputn(s, n);
  }
  int_type overflow(int_type c) override {
    const std::lock_guard guard(lock_);
    return std::stringbuf::overflow(c);
  }

 private:
  std::recursive_mutex lock_;
};

class FlashStrategiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = var_max_download_size;
    var_max_download_size.reset();
    Connect();
  }
  void TearDown() override {
    EXPECT_TRUE(usb->finished()) << usb->steps_left() << " steps unused";
    var_max_download_size = saved_;
  }
  // A fresh command object and strategies on it, as the session makes for every operation.
  void Connect(FlashSettings settings = {}) {
    commands = std::make_unique<FastbootCommands>();
    auto transport = std::make_unique<ScriptedTransport>();
    usb = transport.get();
    commands->Attach(std::move(transport));
    text = std::make_unique<LockedText>();
    out = std::make_unique<std::ostream>(text.get());
    strategies = std::make_unique<FlashStrategies>(*commands, *out, err, settings);
  }
  void ExpectSizeQuery(const std::string& reply) {
    usb->ExpectWrite("getvar:max-download-size", COMMAND_TIMEOUT_MS).Reply(reply, 10000);
  }
  // The download of "wxyz" and its flash to boot, the command asked within `ask_ms` and every
  // answer awaited for `answer_ms`.
  void ExpectWxyzFlashedToBoot(int ask_ms, int answer_ms) {
    usb->ExpectWrite("download:00000004", ask_ms)
        .Reply("DATA00000004", answer_ms)
        .ExpectWrite("wxyz", DATA_WRITE_TIMEOUT_MS)
        .Reply("OKAY", answer_ms)
        .ExpectWrite("flash:boot", COMMAND_TIMEOUT_MS)
        .Reply("OKAY", answer_ms);
  }

  std::unique_ptr<FastbootCommands> commands;
  ScriptedTransport* usb = nullptr;
  std::unique_ptr<LockedText> text;
  std::unique_ptr<std::ostream> out;
  std::ostringstream err;
  std::unique_ptr<FlashStrategies> strategies;
  orvek::testing::ScratchDir scratch;
  std::optional<std::uint64_t> saved_;
};

TEST_F(FlashStrategiesTest, ReadMaxDownloadSizeReadsHexCapsAndRemembers) {
  struct Case {
    const char* name;
    std::string reply;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"with 0x", "OKAY0x10000000", 268435456},
      {"without 0x", "OKAY10000000", 268435456},
      {"upper-case digits", "OKAY0X0A00000", 10485760},
      {"128 MiB", "OKAY0x08000000", 134217728},
      {"2 GiB is capped", "OKAY0x80000000", MAX_DOWNLOAD_SIZE},
      {"blanks around", "OKAY 0x200000 \t", 2097152},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    var_max_download_size.reset();
    Connect();
    ExpectSizeQuery(c.reply);
    strategies->ReadMaxDownloadSize();
    EXPECT_EQ(text->text(), "");
    EXPECT_EQ(strategies->max_size(), c.expected);
    EXPECT_EQ(var_max_download_size, c.expected);
    // Known now: a second reading, also on a new object, asks nothing.
    strategies->ReadMaxDownloadSize();
    Connect();
    strategies->ReadMaxDownloadSize();
    EXPECT_EQ(strategies->max_size(), c.expected);
  }
}

TEST_F(FlashStrategiesTest, FailedReadingIsPrintedKeepsTheSizeAndAsksAgain) {
  struct Case {
    const char* name;
    std::string reply;
    std::string line;
  };
  const Case cases[] = {
      {"trailing NULs", "OKAY0x300000\0\0"s,
       "can not read max-download-size, read var: 0x300000\0\0 because not a hexadecimal size\n"s},
      {"zero", "OKAY0x0", "can not read max-download-size, read var: 0x0 because not a usable buffer size\n"},
      {"negative", "OKAY-0x10", "can not read max-download-size, read var: -0x10 because not a hexadecimal size\n"},
      {"empty", "OKAY", "can not read max-download-size, read var:  because not a hexadecimal size\n"},
      {"FAIL", "FAILno such variable", "can not read max-download-size, read var:  because FAIL: no such variable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    ExpectSizeQuery(c.reply);
    strategies->ReadMaxDownloadSize();
    EXPECT_EQ(text->text(), c.line);
    EXPECT_EQ(strategies->max_size(), DEFAULT_DOWNLOAD_SIZE);
    EXPECT_EQ(var_max_download_size, std::nullopt);
    // Still unknown: the next reading asks again.
    ExpectSizeQuery("OKAY0x100000");
    strategies->ReadMaxDownloadSize();
    EXPECT_EQ(strategies->max_size(), 1048576u);
    var_max_download_size.reset();
  }
}

// A file that fits is flashed whole with the caller's limit, as one piece would be: shorter
// and longer than the 60 s the protocol layer would otherwise give each answer.
TEST_F(FlashStrategiesTest, WholeFileTakesTheCallersLimitAndReportsBytes) {
  for (const int limit : {2000, 180000}) {
    SCOPED_TRACE(limit);
    var_max_download_size = 4;
    Connect();
    const auto path = scratch.write("whole.img", "wxyz");
    ExpectWxyzFlashedToBoot(limit, limit);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    const auto result = strategies->FlashFromFile(
        "boot", path, 0, DEFAULT_MESSAGE_CALLBACK,
        [&reports](std::uint64_t sent, std::uint64_t total) { reports.emplace_back(sent, total); }, std::nullopt,
        limit);
    EXPECT_EQ(text->text(), "max-download-size:  4\n");
    EXPECT_EQ(result, std::optional<std::string>(""));
    EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4, 4}}));
    EXPECT_TRUE(usb->finished()) << usb->steps_left() << " steps unused";
  }
}

// The job's switches reach the paths: "--disable_gzip" sends every image the sparse way, and
// "-gzip_level" replaces the level a step asks for without choosing the gzip path itself. At
// level 0 the gzip path sends each chunk as it is, so its bytes can be scripted exactly.
TEST_F(FlashStrategiesTest, SettingsChooseThePathAndTheLevel) {
  struct Case {
    const char* name;
    FlashSettings settings;
    std::optional<int> step_level;
    bool gzip_path;
  };
  const Case cases[] = {
      {"the setting's level replaces the step's", {false, 0, std::nullopt}, 5, true},
      {"gzip disabled", {true, std::nullopt, std::nullopt}, 5, false},
      {"gzip disabled with a level", {true, 0, std::nullopt}, 5, false},
      {"a level without a step level", {false, 0, std::nullopt}, std::nullopt, false},
  };
  const auto path = scratch.write("boot.img", "wxyz");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    var_max_download_size = 4;
    Connect(c.settings);
    // The same bytes and the step's 1234 ms either way.
    ExpectWxyzFlashedToBoot(1234, 1234);
    const auto result =
        strategies->FlashFromFile("boot", path, 0, DEFAULT_MESSAGE_CALLBACK, nullptr, c.step_level, 1234);
    EXPECT_EQ(result.has_value(), !c.gzip_path);
    const std::string lines = text->text();
    if (c.gzip_path) {
      EXPECT_NE(lines.find("use gzip level: 0\n"), std::string::npos) << lines;
      EXPECT_NE(lines.find("start split gzip file in "), std::string::npos) << lines;
    } else {
      EXPECT_EQ(lines, "max-download-size:  4\n");
    }
    EXPECT_TRUE(usb->finished()) << usb->steps_left() << " steps unused";
  }
}

TEST_F(FlashStrategiesTest, StartsWithTheKnownBufferSizeElseTheDefault) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> known;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"unknown", std::nullopt, DEFAULT_DOWNLOAD_SIZE},
      {"known", 134217728, 134217728},
      {"known as zero", 0, DEFAULT_DOWNLOAD_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    var_max_download_size = c.known;
    EXPECT_EQ(FlashStrategies(*commands, *out, err).max_size(), c.expected);
  }
}

}  // namespace
}  // namespace orvek::fastboot
