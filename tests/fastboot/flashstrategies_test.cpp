// The buffer-size reading and the time limits of the flashing paths, byte for byte against a
// scripted transport. The splitting itself is tested end to end against the virtual USB lab.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fastboot/commands.h"
#include "fastboot/downloadsize.h"
#include "fastboot/memorysource.h"
#include "scriptedtransport.h"

namespace orvek::fastboot {
namespace {

using testing::ScriptedTransport;
using namespace std::string_literals;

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
  // A fresh command object, as the session makes for every operation.
  void Connect() {
    commands = std::make_unique<FastbootCommands>();
    auto transport = std::make_unique<ScriptedTransport>();
    usb = transport.get();
    commands->Attach(std::move(transport));
  }
  void ExpectSizeQuery(const std::string& reply) {
    usb->ExpectWrite("getvar:max-download-size", COMMAND_TIMEOUT_MS).Reply(reply, 10000);
  }

  std::unique_ptr<FastbootCommands> commands;
  ScriptedTransport* usb = nullptr;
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
    ::testing::internal::CaptureStdout();
    commands->ReadMaxDownloadSize();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(commands->max_size(), c.expected);
    EXPECT_EQ(var_max_download_size, c.expected);
    // Known now: a second reading, also on a new object, asks nothing.
    commands->ReadMaxDownloadSize();
    Connect();
    commands->ReadMaxDownloadSize();
    EXPECT_EQ(commands->max_size(), c.expected);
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
      {"zero", "OKAY0x0",
       "can not read max-download-size, read var: 0x0 because not a usable buffer size\n"},
      {"negative", "OKAY-0x10",
       "can not read max-download-size, read var: -0x10 because not a hexadecimal size\n"},
      {"empty", "OKAY", "can not read max-download-size, read var:  because not a hexadecimal size\n"},
      {"FAIL", "FAILno such variable",
       "can not read max-download-size, read var:  because FAIL: no such variable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    ExpectSizeQuery(c.reply);
    ::testing::internal::CaptureStdout();
    commands->ReadMaxDownloadSize();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(commands->max_size(), DEFAULT_DOWNLOAD_SIZE);
    EXPECT_EQ(var_max_download_size, std::nullopt);
    // Still unknown: the next reading asks again.
    ExpectSizeQuery("OKAY0x100000");
    commands->ReadMaxDownloadSize();
    EXPECT_EQ(commands->max_size(), 1048576u);
    var_max_download_size.reset();
  }
}

// The split paths give each piece the caller's limit; only data writes (30 s) and the flash
// command write (60 s) keep their own.
TEST_F(FlashStrategiesTest, FlashFromBytesIOUsesTheCallersLimits) {
  MemorySource piece("abc");
  usb->ExpectWrite("download:00000003", 5000)
      .Reply("DATA00000003", 5000)
      .ExpectWrite("abc", DATA_WRITE_TIMEOUT_MS)
      .Reply("OKAYgot", 5000)
      .ExpectWrite("flash:boot", COMMAND_TIMEOUT_MS)
      .Reply("INFOwriting", 5000)
      .Reply("OKAYdone", 5000);
  std::vector<std::string> texts;
  const std::string result = commands->FlashFromBytesIO(
      "boot", piece, 3, [&texts](const FastbootMessage& m) { texts.push_back(m.header + m.message); },
      nullptr, 5000);
  EXPECT_EQ(result, "gotdone");
  EXPECT_EQ(texts, (std::vector<std::string>{"OKAYgot", "INFOwriting", "OKAYdone"}));
}

// A file that fits is flashed whole with 60 s for every answer, whatever the caller asked.
TEST_F(FlashStrategiesTest, WholeFileKeepsItsOwnLimitsAndReportsBytes) {
  var_max_download_size = 4;
  Connect();
  const auto path = std::filesystem::temp_directory_path() /
                    ("orvek-whole-" + std::to_string(::getpid()) + ".img");
  std::ofstream(path, std::ios::binary) << "wxyz";
  usb->ExpectWrite("download:00000004", COMMAND_TIMEOUT_MS)
      .Reply("DATA00000004", DOWNLOAD_TIMEOUT_MS)
      .ExpectWrite("wxyz", DATA_WRITE_TIMEOUT_MS)
      .Reply("OKAY", DOWNLOAD_TIMEOUT_MS)
      .ExpectWrite("flash:boot", COMMAND_TIMEOUT_MS)
      .Reply("OKAY", DOWNLOAD_TIMEOUT_MS);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  ::testing::internal::CaptureStdout();
  const auto result = commands->FlashFromFile(
      "boot", path, 0, DEFAULT_MESSAGE_CALLBACK,
      [&reports](std::uint64_t sent, std::uint64_t total) { reports.emplace_back(sent, total); },
      std::nullopt, 1234);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "max-download-size:  4\n");
  EXPECT_EQ(result, std::optional<std::string>(""));
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4, 4}}));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace orvek::fastboot
