#include "fastboot/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "fastboot/fastbooterrors.h"
#include "scriptedtransport.h"
#include "support/scratchdir.h"

namespace orvek::fastboot {
namespace {

using testing::PatternBytes;
using testing::ScriptedTransport;

// Owns a scripted transport through the command object, keeping a view of it for the script.
class FastbootCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto transport = std::make_unique<ScriptedTransport>();
    // The raw pointer has to be taken before the move, after which the command object owns the
    // transport. It stays valid as long as that object keeps the transport.
    usb = transport.get();
    commands.Attach(std::move(transport));
  }
  // A step left over means the command sent or read less than was scripted, which comparing return
  // values alone would miss.
  void TearDown() override { EXPECT_TRUE(usb->finished()) << usb->steps_left() << " steps unused"; }

  std::filesystem::path WriteFile(const std::string& name, const std::string& bytes) {
    return scratch.write(name, bytes);
  }

  FastbootCommands commands;
  ScriptedTransport* usb = nullptr;
  orvek::testing::ScratchDir scratch;
  // Initialized from scratch, so it has to stay declared after it: members are built in
  // declaration order.
  const std::filesystem::path directory = scratch.path();
};

TEST_F(FastbootCommandsTest, SimpleCommandsHaveTheirWireFormsAndLimits) {
  struct Case {
    const char* name;
    std::function<std::string(FastbootCommands&)> run;
    std::string wire;
    std::optional<int> response_limit;
  };
  const Case cases[] = {
      {"getvar", [](FastbootCommands& c) { return c.Getvar("max-download-size"); }, "getvar:max-download-size", 10000},
      {"getvar limit", [](FastbootCommands& c) { return c.Getvar("product", DEFAULT_MESSAGE_CALLBACK, 2500); },
       "getvar:product", 2500},
      {"oem", [](FastbootCommands& c) { return c.Oem("a b"); }, "oem a b", 10000},
      {"oem limit", [](FastbootCommands& c) { return c.Oem("unlock  now", 0); }, "oem unlock  now", 0},
      {"flash default limit", [](FastbootCommands& c) { return c.Flash("boot_a"); }, "flash:boot_a", std::nullopt},
      {"flash limit", [](FastbootCommands& c) { return c.Flash("super", 90000); }, "flash:super", 90000},
      {"continue", [](FastbootCommands& c) { return c.Continue(); }, "continue", 10000},
      {"reboot", [](FastbootCommands& c) { return c.Reboot(); }, "reboot", 10000},
      {"command", [](FastbootCommands& c) { return c.Command("set_active:a"); }, "set_active:a", 10000},
      {"command limit", [](FastbootCommands& c) { return c.Command("flashing lock", 4000); }, "flashing lock", 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usb->ExpectWrite(c.wire, COMMAND_TIMEOUT_MS).Reply(std::string("OKAY") + c.name, c.response_limit);
    EXPECT_EQ(c.run(commands), c.name);
  }
}

TEST_F(FastbootCommandsTest, GetvarSendsTwentyFourBytesAndKeepsNulBytes) {
  // The length 16 is given because the literal holds NULs: 4 header bytes, 10 characters and 2
  // NULs. Built without a length, the string would end at the first NUL.
  usb->ExpectWrite("getvar:max-download-size", COMMAND_TIMEOUT_MS).Reply(std::string("OKAY0x10000000\0\0", 16), 10000);
  EXPECT_EQ(std::string("getvar:max-download-size").size(), 24u);
  EXPECT_EQ(commands.Getvar("max-download-size"), std::string("0x10000000\0\0", 12));
}

TEST_F(FastbootCommandsTest, MessageCallbackSeesEveryPacket) {
  std::vector<std::string> seen;
  const MessageCallback record = [&seen](const FastbootMessage& m) { seen.push_back(m.header + m.message); };
  usb->ExpectWrite("oem device-info", COMMAND_TIMEOUT_MS).Reply("INFOunlocked: yes", 10000).Reply("OKAY", 10000);
  // The INFO text goes to the callback alone; the return value is the payload of the final OKAY,
  // here empty.
  EXPECT_EQ(commands.Oem("device-info", 10000, record), "");
  EXPECT_EQ(seen, (std::vector<std::string>{"INFOunlocked: yes", "OKAY"}));
}

TEST_F(FastbootCommandsTest, DownloadSendsTheFileSizeInHexAndTheFileInOneWrite) {
  const std::string bytes = PatternBytes(40960);
  const auto path = WriteFile("boot.img", bytes);
  // 40960 is 0xa000, padded to eight digits. The device has to echo the same size in DATA before
  // the bytes go out.
  usb->ExpectWrite("download:0000a000", COMMAND_TIMEOUT_MS)
      .Reply("DATA0000a000", 60000)
      .ExpectWrite(bytes, DATA_WRITE_TIMEOUT_MS)
      .Reply("OKAYgot it", 60000);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  const TransferProgressCallback record = [&progress](std::uint64_t s, std::uint64_t t) {
    progress.emplace_back(s, t);
  };
  EXPECT_EQ(commands.Download(path, DEFAULT_MESSAGE_CALLBACK, record), "got it");
  // The file is smaller than one 1 MiB write, so there is a single report, already at the total.
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{40960, 40960}}));
}

TEST_F(FastbootCommandsTest, DownloadOfAFileLentInPlaceKeepsItsOneMiBWrites) {
  const std::size_t mib = 1024 * 1024;
  // Two full writes and a short one: 2097152 + 4097 = 2101249 bytes, which is 0x201001 in the
  // command.
  const std::string bytes = PatternBytes(2 * mib + 4097);
  const auto path = WriteFile("system.img", bytes);
  usb->ExpectWrite("download:00201001", COMMAND_TIMEOUT_MS)
      .Reply("DATA00201001", 60000)
      .ExpectWrite(bytes.substr(0, mib), DATA_WRITE_TIMEOUT_MS)
      .ExpectWrite(bytes.substr(mib, mib), DATA_WRITE_TIMEOUT_MS)
      .ExpectWrite(bytes.substr(2 * mib), DATA_WRITE_TIMEOUT_MS)
      .Reply("OKAY", 60000);
  EXPECT_EQ(commands.Download(path), "");
}

TEST_F(FastbootCommandsTest, DownloadOfAnEmptyFileSendsNoData) {
  const auto path = WriteFile("empty.img", "");
  // The two replies follow each other with no write between them, and the caller's 7000 applies to
  // both.
  usb->ExpectWrite("download:00000000", COMMAND_TIMEOUT_MS).Reply("DATA00000000", 7000).Reply("OKAY", 7000);
  EXPECT_EQ(commands.Download(path, DEFAULT_MESSAGE_CALLBACK, nullptr, 7000), "");
  EXPECT_EQ(usb->writes(), 1);
}

TEST_F(FastbootCommandsTest, DownloadOfMoreThanFourGiBIsNotCutToThirtyTwoBits) {
  // A sparse file: its size is what matters, it holds no data on disk.
  const auto path = directory / "huge.img";
  std::ofstream(path, std::ios::binary).close();
  // 4294967296 + 16 bytes is 0x100000010, nine hex digits. Cut to 32 bits it would be 16, a size
  // that looks perfectly valid.
  std::filesystem::resize_file(path, (std::uint64_t{1} << 32) + 16);
  struct Case {
    const char* name;
    std::string answer;
    const char* text;
  };
  // In the first row the device answers 0x10 = 16. A comparison in 32 bits would find the sizes
  // equal and start sending, so the refusal proves that the full size is compared.
  const Case cases[] = {
      {"device echoes the low digits", "DATA00000010",
       "Device refused to download 4294967312 bytes of data (accepts 16 bytes)"},
      {"device refuses", "FAILdata too large", "FAIL: data too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usb->ExpectWrite("download:100000010", COMMAND_TIMEOUT_MS).Reply(c.answer, 60000);
    try {
      commands.Download(path);
      // Unlike FAIL, this does not leave the test function, so the second row still runs.
      ADD_FAILURE() << "no error";
    } catch (const usb::FormatMessageWithArgumentsException& error) {
      EXPECT_STREQ(error.what(), c.text);
    }
  }
  EXPECT_EQ(usb->writes(), 2);  // the two commands, no data
}

TEST_F(FastbootCommandsTest, DownloadOfAMissingFileFailsBeforeTheWire) {
  try {
    commands.Download(directory / "absent.img");
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "[Errno 2] No such file or directory: '" + (directory / "absent.img").string() + "'");
  }
  // The file has to be opened before the command is sent, otherwise the device would be left
  // waiting for data that cannot come.
  EXPECT_EQ(usb->writes(), 0);
}

TEST_F(FastbootCommandsTest, CloseClosesTheTransport) {
  commands.Close();
  // The counter is read through the raw pointer after Close, and TearDown uses it again, so Close
  // must not destroy the transport.
  EXPECT_EQ(usb->closes(), 1);
}

TEST(FastbootCommands, UnconnectedObjectFailsAtOnce) {
  FastbootCommands commands;
  EXPECT_FALSE(commands.is_connected());
  EXPECT_THROW(commands.Getvar("product"), NotConnectedError);
  EXPECT_THROW(commands.Reboot(), NotConnectedError);
  // The path does not exist either; getting NotConnectedError shows that the connection is checked
  // before the file is opened.
  EXPECT_THROW(commands.Download("/nonexistent/file"), NotConnectedError);
  EXPECT_THROW(commands.Close(), NotConnectedError);
}

TEST(LeavesTheBus, RebootsAndContinueOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"reboot", true},
      {"reboot-bootloader", true},
      {"reboot-fastboot", true},
      {"reboot:recovery", true},
      {"continue", true},
      {"rebooted", false},
      {"set_active:a", false},
      {"flashing lock", false},
      {"erase:userdata", false},
      {"oem reboot", false},
      {"", false},
  };
  for (const auto& [command, leaves] : cases) EXPECT_EQ(LeavesTheBus(command), leaves) << command;
}

TEST(DownloadCommandArgument, IsAtLeastEightLowerCaseHexDigits) {
  struct Case {
    std::uint64_t size;
    const char* text;
  };
  // Eight digits is a minimum width and not a limit: 0 is padded with zeros, while 2^32 takes nine
  // digits and the last row ten.
  const Case cases[] = {
      {0, "00000000"},
      {40960, "0000a000"},
      {0xffffffff, "ffffffff"},
      {std::uint64_t{1} << 32, "100000000"},
      {0xabcdef0123, "abcdef0123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DownloadCommandArgument(c.size), c.text);
  }
}

}  // namespace
}  // namespace orvek::fastboot
