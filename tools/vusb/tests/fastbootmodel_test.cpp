/*
 * Drives a FastbootModel with text commands and raw download bytes, then checks the reply packets,
 * the partition images on disk and what the model asks the device to do next. Run sends one
 * command and Send feeds the bytes of a download that a command has announced; both gather the
 * replies through a callback. The model is created on first use from the fixture's configuration,
 * so tests that need other settings change them before their first command. Partition contents are
 * read back from name.img files in a temporary directory that belongs to the test.
 */
#include "daemon/fastbootmodel.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace vusb {
namespace {

// Supplies a small device: a 256-byte download limit and one 16-byte partition, short enough for
// tests to spell out the whole expected image.
class FastbootModelTest : public ::testing::Test {
 protected:
  FastbootModelTest() {
    config_.serial = "SER1";
    config_.max_download_size = 0x100;
    config_.vars = {{"storage", "64G"}};
    // Each entry holds the INFO lines, a flag that makes the command end in FAIL, and the closing
    // text. So "unlock" ends with FAILlocked for good and "device-info" with OKAYdone.
    config_.oem = {{"unlock", {{"one", "two"}, true, "locked for good"}},
                   {"device-info", {{"info line"}, false, "done"}}};
    config_.partitions = {{"boot", 16}};
  }

  // Returns the packets in the order the model emitted them; pass answer to see the follow-up
  // action and summary as well.
  std::vector<std::string> Run(const std::string& command, FastbootModel::Answer* answer = nullptr) {
    std::vector<std::string> packets;
    auto result = model().Command(command, [&](std::string p) { packets.push_back(std::move(p)); });
    if (answer) *answer = result;
    return packets;
  }

  // Needs a download in progress. The model may lower size to what it still expects, and only that
  // much is copied and committed: with three bytes left, "defXYZ" delivers "def" and the rest is
  // dropped.
  std::vector<std::string> Send(const std::string& data) {
    std::vector<std::string> packets;
    size_t size = data.size();
    uint8_t* window = model().DataWindow(size);
    std::copy(data.begin(), data.begin() + static_cast<long>(size), window);
    model().DataCommitted(size, [&](std::string p) { packets.push_back(std::move(p)); });
    return packets;
  }

  // Creating the model late lets a test edit config_ first, and lets it start over by resetting
  // model_.
  FastbootModel& model() {
    if (!model_) model_ = std::make_unique<FastbootModel>(config_, dir_.path());
    return *model_;
  }

  // Declared before model_, so it is destroyed after it and the directory outlives the model that
  // uses it.
  test::TempDir dir_;
  DeviceConfig config_;
  std::unique_ptr<FastbootModel> model_;
};

using Packets = std::vector<std::string>;

// All rows run in order on one model. None of them completes a download, which is why flash:boot
// finds no image. The limit is 0x100, so 0x101 is the smallest size refused, and "Reboot" fails
// because commands are case-sensitive.
TEST_F(FastbootModelTest, CommandsAnswerWithTheExpectedPackets) {
  struct Case {
    std::string command;
    Packets packets;
  } cases[] = {
      {"getvar:max-download-size", {"OKAY0x00000100"}},
      {"getvar:serialno", {"OKAYSER1"}},
      {"getvar:storage", {"OKAY64G"}},
      {"getvar:nothing", {"FAILunknown variable"}},
      {"oem unlock", {"INFOone", "INFOtwo", "FAILlocked for good"}},
      {"oem device-info", {"INFOinfo line", "OKAYdone"}},
      {"oem other", {"FAILunknown oem command"}},
      {"download:00000101", {"FAILdata too large"}},
      {"download:0000zz00", {"FAILinvalid download size"}},
      {"flash:boot", {"FAILno image downloaded"}},
      {"flash:nothere", {"FAILpartition does not exist"}},
      {"erase:nothere", {"FAILpartition does not exist"}},
      {"set_active:a", {"FAILinvalid slot"}},
      {"flashing", {"FAILunknown command"}},
      {"reboot-bootloader", {"OKAY"}},
      {"reboot-fastboot", {"OKAY"}},
      {"Reboot", {"FAILunknown command"}},
      {"reboot", {"OKAY"}},
      {"continue", {"OKAY"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(Run(c.command), c.packets);
  }
}

TEST_F(FastbootModelTest, RebootAndContinueAskTheDeviceToLeave) {
  FastbootModel::Answer answer;
  Run("reboot", &answer);
  EXPECT_EQ(answer.after, FastbootModel::After::Reboot);
  Run("continue", &answer);
  EXPECT_EQ(answer.after, FastbootModel::After::Continue);
  // An ordinary command after "continue" shows that the action belongs to a single answer and does
  // not linger.
  Run("getvar:storage", &answer);
  EXPECT_EQ(answer.after, FastbootModel::After::Nothing);
  Run("reboot-bootloader", &answer);
  EXPECT_EQ(answer.after, FastbootModel::After::RebootBootloader);
  // Both reboot-bootloader and reboot-fastboot lead to the same action.
  Run("reboot-fastboot", &answer);
  EXPECT_EQ(answer.after, FastbootModel::After::RebootBootloader);
}

TEST_F(FastbootModelTest, SetActiveChoosesOneOfThePartitionsSlots) {
  // The slots come from the _a and _b name endings, so "c" is refused here, just as "a" is with
  // the default partitions, which have no slots.
  config_.partitions = {{"boot_a", 16}, {"boot_b", 16}, {"misc", 16}};
  EXPECT_EQ(Run("set_active:c"), Packets{"FAILinvalid slot"});
  // A refused slot leaves the variable absent, not empty.
  EXPECT_EQ(model().Variables().count("current-slot"), 0u);
  EXPECT_EQ(Run("set_active:b"), Packets{"OKAY"});
  EXPECT_EQ(model().Variables().at("current-slot"), "b");
  EXPECT_EQ(Run("getvar:current-slot"), Packets{"OKAYb"});
  EXPECT_EQ(Run("set_active:a"), Packets{"OKAY"});
  EXPECT_EQ(Run("getvar:current-slot"), Packets{"OKAYa"});
}

TEST_F(FastbootModelTest, ALockedDeviceRefusesFlashAndEraseUntilUnlocked) {
  // Downloaded before locking: the image has to survive the lock, the refusals and the unlock for
  // the last flash to write it.
  Run("download:00000004");
  Send("1234");
  EXPECT_EQ(Run("flashing lock"), Packets{"OKAY"});
  EXPECT_EQ(Run("getvar:unlocked"), Packets{"OKAYno"});
  EXPECT_EQ(Run("flash:boot"), Packets{"FAILflashing is not allowed in lock state"});
  EXPECT_EQ(Run("erase:boot"), Packets{"FAILerasing is not allowed in lock state"});
  // The image file has its full 16 bytes of zeros before anything is flashed.
  EXPECT_EQ(test::ReadFile(dir_.path() + "/boot.img"), std::string(16, '\0')) << "nothing written while locked";
  EXPECT_EQ(Run("flashing unlock"), Packets{"OKAY"});
  EXPECT_EQ(Run("getvar:unlocked"), Packets{"OKAYyes"});
  EXPECT_EQ(Run("flash:boot"), Packets{"OKAY"});
  EXPECT_EQ(test::ReadFile(dir_.path() + "/boot.img"), "1234" + std::string(12, '\0'));
}

TEST_F(FastbootModelTest, EraseZeroesTheWholePartitionAndWritesFromTheStartAgain) {
  Run("download:00000004");
  Send("1234");
  Run("flash:boot");
  Run("flash:boot");
  // The second flash goes on at offset 4, where the first ended, so 4 + 4 bytes are written and 8
  // zeros remain.
  EXPECT_EQ(test::ReadFile(dir_.path() + "/boot.img"), "12341234" + std::string(8, '\0'));
  FastbootModel::Answer answer;
  EXPECT_EQ(Run("erase:boot", &answer), Packets{"OKAY"});
  EXPECT_EQ(answer.summary, "OKAY erased 16 bytes");
  EXPECT_EQ(test::ReadFile(dir_.path() + "/boot.img"), std::string(16, '\0'));
  // Erasing moves the write position back to 0 but keeps the download, so no new one is needed.
  EXPECT_EQ(Run("flash:boot"), Packets{"OKAY"});
  EXPECT_EQ(test::ReadFile(dir_.path() + "/boot.img"), "1234" + std::string(12, '\0'));
}

TEST_F(FastbootModelTest, DownloadTakesExactlyTheAnnouncedBytesThenFlashes) {
  EXPECT_EQ(Run("download:00000006"), Packets{"DATA00000006"});
  EXPECT_TRUE(model().InDataPhase());
  // Three of six bytes have arrived, and the model stays silent until the last one.
  EXPECT_EQ(Send("abc"), Packets{});
  EXPECT_EQ(Send("defXYZ"), Packets{"OKAY"}) << "only three more bytes belong to the download";
  EXPECT_FALSE(model().InDataPhase());
  EXPECT_EQ(Run("flash:boot"), Packets{"OKAY"});
  EXPECT_EQ(Run("flash:boot"), Packets{"OKAY"}) << "the same download flashes again, further on";
  EXPECT_EQ(test::ReadFile(dir_.path() + "/boot.img"), "abcdefabcdef" + std::string(4, '\0'));
  // The position is now 12, and 12 + 6 = 18 exceeds the 16 bytes of the partition.
  EXPECT_EQ(Run("flash:boot"), Packets{"FAILimage too large for partition"});
}

TEST_F(FastbootModelTest, ANewConnectionWritesFromTheStartAgain) {
  Run("download:00000004");
  Send("1234");
  Run("flash:boot");
  model().NewConnection();
  Run("download:00000002");
  Send("ab");
  Run("flash:boot");
  // The new connection resets the position, not the contents: "ab" covers "12" while "34" stays.
  EXPECT_EQ(test::ReadFile(dir_.path() + "/boot.img").substr(0, 4), "ab34");
}

// Offset-less pieces follow one another only while nothing but downloads comes between them.
TEST_F(FastbootModelTest, WhatEndsASeriesOfPieces) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::vector<std::string> between;  // commands sent between the piece "1234" and "ab"
    bool reset = false;
    // "1234ab" means the second piece continued at offset 4, "ab34" that it began again at 0. The
    // s suffix keeps the trailing zero bytes, which a plain literal would lose when turned into a
    // string.
    std::string boot;  // the first six bytes of boot afterwards
  } cases[] = {
      {"nothing", {}, false, "1234ab"s},
      {"a getvar", {"getvar:product"}, false, "ab34\0\0"s},
      {"an oem command", {"oem device-info"}, false, "ab34\0\0"s},
      {"another partition's flash", {"flash:system"}, false, "ab34\0\0"s},
      {"a refused flash", {"flash:nothing"}, false, "ab34\0\0"s},
      {"an unknown command", {"frobnicate"}, false, "ab34\0\0"s},
      {"a reset", {}, true, "ab34\0\0"s},
  };
  // With "system" present, the flash between the pieces succeeds on another partition, unlike the
  // refused flash of "nothing".
  config_.partitions = {{"boot", 16}, {"system", 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_.reset();  // a new model makes its partitions anew
    Run("download:00000004");
    Send("1234");
    ASSERT_EQ(Run("flash:boot"), Packets{"OKAY"});
    // Replies are ignored, as some of these commands are meant to fail.
    for (const std::string& command : c.between) Run(command);
    if (c.reset) model().NewConnection();
    Run("download:00000002");
    Send("ab");
    FastbootModel::Answer answer;
    ASSERT_EQ(Run("flash:boot", &answer), Packets{"OKAY"});
    EXPECT_EQ(test::ReadFile(dir_.path() + "/boot.img").substr(0, 6), c.boot) << answer.summary;
  }
}

TEST_F(FastbootModelTest, EmptyDownloadIsAnsweredAtOnce) {
  // With no bytes to wait for, one command yields both packets and no data phase begins. The extra
  // parentheses keep the macro from splitting the braces at the comma.
  EXPECT_EQ(Run("download:00000000"), (Packets{"DATA00000000", "OKAY"}));
  EXPECT_FALSE(model().InDataPhase());
}

TEST_F(FastbootModelTest, OverriddenDataSizeIsAnnouncedAndExpected) {
  // The host asks for 0x10 = 16 bytes, yet the model announces 3 and is satisfied once 3 arrive.
  model().OverrideNextDataSize(3);
  EXPECT_EQ(Run("download:00000010"), Packets{"DATA00000003"});
  EXPECT_EQ(Send("xyz"), Packets{"OKAY"});
  EXPECT_EQ(Run("download:00000002"), Packets{"DATA00000002"}) << "the override is used once";
}

// The model makes packets of up to 4096 bytes; the device cuts them to its response size.
TEST_F(FastbootModelTest, LongAnswersAreCutToOnePacket) {
  config_.vars["long"] = std::string(5000, 'v');
  Packets packets = Run("getvar:long");
  ASSERT_EQ(packets.size(), 1u);
  // The four letters of OKAY count towards the 4096 bytes, so 4092 of the 5000 characters remain.
  EXPECT_EQ(packets[0], "OKAY" + std::string(4092, 'v'));
}

}  // namespace
}  // namespace vusb
