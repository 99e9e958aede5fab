// The session after a failed exchange: the device is reset and followed before anything more
// is sent to it, or the operation fails saying why; a write the host refuses for want of USB
// memory goes again in smaller writes. Played on a scripted bus and clock: a small fastboot
// device that remembers what a real one does (a download under way, commands left
// unanswered) until it is reset.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fastboot/downloadsize.h"
#include "fastboot/fastbootaction.h"
#include "fastboot/protocol.h"
#include "fastboot/sessionbus.h"
#include "support/scratchdir.h"
#include "usb/usberror.h"

namespace orvek::fastboot {
namespace {

// What the device is and does; shared by the bus and every connection to it.
struct FakeDevice {
  std::string serial = "SER1";
  base::PortPath port{1, 4};
  // Behaviour, set by a case.
  int unanswered = 0;            // the next commands get no answer at all
  std::uint64_t short_data = 0;  // the next download is answered with DATA of this size
  std::size_t no_mem_above = 0;  // data writes larger than this are refused (0: none)
  int no_mem_refusals = 0;       // ... this many times (-1: always)
  bool reset_refused = false;    // libusb cannot reset it
  bool silent_control = false;   // opening it times out (its control endpoint is silent)
  int absent_walks_after_reset = 0;
  std::optional<base::PortPath> port_after_reset;
  // What happened.
  std::vector<std::string> handled;  // commands, "data N" and "@reset", in order
  int resets = 0;
  std::vector<std::size_t> write_sizes;
  std::vector<std::size_t> refused_sizes;
  // Protocol state.
  std::uint64_t awaiting = 0;
  std::deque<std::string> answers;
  int absent_walks = 0;
};

usb::WriteFailedError NoMem() {
  return usb::WriteFailedError("Could not send data to [1, 4] SER1 (timeout 30000ms)",
                               usb::LibusbError(usb::LibusbErrorCode::NoMem, "LIBUSB_ERROR_NO_MEM"));
}

class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(FakeDevice& device) : d_(device) {}

  std::size_t BulkWrite(std::span<const std::uint8_t> data, std::optional<int>) override {
    if (d_.awaiting > 0) {
      if (d_.no_mem_above != 0 && data.size() > d_.no_mem_above && d_.no_mem_refusals != 0) {
        if (d_.no_mem_refusals > 0) --d_.no_mem_refusals;
        d_.refused_sizes.push_back(data.size());
        throw NoMem();
      }
      d_.write_sizes.push_back(data.size());
      d_.awaiting -= std::min<std::uint64_t>(d_.awaiting, data.size());
      if (d_.awaiting == 0) {
        d_.handled.push_back("data");
        d_.answers.push_back("OKAY");
      }
      return data.size();
    }
    const std::string command(data.begin(), data.end());
    d_.handled.push_back(command);
    if (d_.unanswered > 0) {
      --d_.unanswered;
      return data.size();
    }
    if (command == "getvar:max-download-size") {
      d_.answers.push_back("OKAY0x100000");
    } else if (command == "getvar:refused") {
      d_.answers.push_back("FAILno such variable");
    } else if (command.rfind("getvar:", 0) == 0) {
      d_.answers.push_back("OKAYvalue");
    } else if (command.rfind("download:", 0) == 0) {
      std::uint64_t size = std::stoull(command.substr(9), nullptr, 16);
      if (d_.short_data != 0) size = std::exchange(d_.short_data, 0);
      char text[16];
      std::snprintf(text, sizeof text, "DATA%08llx", static_cast<unsigned long long>(size));
      d_.answers.push_back(text);
      d_.awaiting = size;
    } else {
      d_.answers.push_back("OKAY");
    }
    return data.size();
  }

  std::vector<std::uint8_t> BulkRead(std::size_t, std::optional<int> timeout_ms) override {
    if (d_.answers.empty()) {
      throw usb::ReadFailedError(
          "Could not receive data from [1, 4] SER1 (timeout " + std::to_string(timeout_ms.value_or(0)) + "ms)",
          usb::LibusbError(usb::LibusbErrorCode::Timeout, "LIBUSB_ERROR_TIMEOUT"));
    }
    std::string answer = d_.answers.front();
    d_.answers.pop_front();
    return {answer.begin(), answer.end()};
  }

  void Close() override {}

  void ResetDevice() override {
    if (d_.reset_refused) throw usb::LibusbError(usb::LibusbErrorCode::Io, "LIBUSB_ERROR_IO");
    ++d_.resets;
    d_.handled.push_back("@reset");
    d_.awaiting = 0;
    d_.answers.clear();
    if (d_.port_after_reset) d_.port = *d_.port_after_reset;
    d_.absent_walks = d_.absent_walks_after_reset;
  }

 private:
  FakeDevice& d_;
};

class FakeBus final : public SessionBus {
 public:
  FakeBus(FakeDevice& device, std::vector<std::chrono::milliseconds>& pauses) : d_(device), pauses_(pauses) {}

  BusWalk Walk() override {
    if (d_.absent_walks > 0) {
      --d_.absent_walks;
      return {};
    }
    return {{{d_.serial, d_.port, 3}}, {}, {}};
  }
  void Connect(FastbootCommands& device, const base::PortPath& port_path, const std::string&) override {
    if (d_.absent_walks > 0 || port_path != d_.port) throw usb::DeviceNotFoundError();
    if (d_.silent_control) throw usb::LibusbError(usb::LibusbErrorCode::Timeout, "LIBUSB_ERROR_TIMEOUT");
    d_.answers.clear();  // the connection's flush
    device.Attach(std::make_unique<FakeTransport>(d_), DEFAULT_CHUNK_KB, d_.serial);
  }
  void Pause(std::chrono::milliseconds duration) override { pauses_.push_back(duration); }
  std::optional<long> UsbMemoryLimitMb() override { return 2; }

 private:
  FakeDevice& d_;
  std::vector<std::chrono::milliseconds>& pauses_;
};

class SessionResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = var_max_download_size;
    var_max_download_size = 0x100000;  // known: a flash asks nothing first
    image_ = scratch_.path() / "image.bin";
    std::ofstream(image_, std::ios::binary) << std::string(3 * 1024 * 1024 / 4, 'i');  // 768 KiB
  }
  void TearDown() override { var_max_download_size = saved_; }

  FastbootAction& Session() {
    if (!session_) {
      session_ =
          std::make_unique<FastbootAction>(FastbootOpt{std::nullopt, device_.port, scratch_.path().string()}, out_,
                                           err_, SessionSettings{}, std::make_unique<FakeBus>(device_, pauses_));
      session_->build();
    }
    return *session_;
  }
  // Runs `operation`; returns "" or the failure's text.
  static std::string Outcome(const std::function<void()>& operation) {
    try {
      operation();
      return "";
    } catch (const std::exception& failure) {
      return failure.what();
    }
  }
  std::function<void()> Getvar(const std::string& name) {
    return [this, name] { Session().fastboot_getvar(name, nullptr, 10000); };
  }
  std::function<void()> Flash() {
    return [this] { Session().fastboot_flash("boot", image_.string(), nullptr, nullptr, std::nullopt, 60000); };
  }
  std::function<void()> Stage() {
    return [this] { Session().fastboot_stage("image.bin", nullptr, nullptr, 60000); };
  }
  // The commands handled since the n-th entry of the device's log.
  std::vector<std::string> HandledFrom(std::size_t n) const {
    return {device_.handled.begin() + static_cast<long>(std::min(n, device_.handled.size())), device_.handled.end()};
  }

  FakeDevice device_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::ostringstream out_;
  std::ostringstream err_;
  orvek::testing::ScratchDir scratch_;
  std::filesystem::path image_;
  std::unique_ptr<FastbootAction> session_;
  std::optional<std::uint64_t> saved_;
};

using Log = std::vector<std::string>;

// A device that an earlier program left in the middle of a download (a job killed while it
// wrote) would take the next command for data: the first operation resets it, silently.
TEST_F(SessionResetTest, TheFirstOperationResetsWhatAnEarlierProgramLeft) {
  device_.awaiting = 4096;
  EXPECT_EQ(Outcome(Getvar("product")), "");
  EXPECT_EQ(device_.handled, (Log{"@reset", "getvar:product"}));
  EXPECT_EQ(out_.str().find("reset fastboot device"), std::string::npos) << out_.str();
  EXPECT_EQ(Outcome(Getvar("product")), "");
  EXPECT_EQ(device_.resets, 1) << "once a session";
}

// A first contact that times out says where the device fell silent.
TEST_F(SessionResetTest, AFirstContactThatTimesOutSaysWhatTimedOut) {
  device_.silent_control = true;
  const std::string failure = Outcome([this] { Session(); });
  EXPECT_NE(failure.find("【Detail】no answer from the device at port [1, 4] while opening it and reading its serial: "
                         "LIBUSB_ERROR_TIMEOUT [-7]"),
            std::string::npos)
      << failure;
}

// After each kind of failure, what reaches the device before the next operation's command.
TEST_F(SessionResetTest, TheDeviceIsResetAfterAnExchangeThatLeftItUnknown) {
  struct Case {
    const char* name;
    std::function<void(FakeDevice&)> arrange;
    // The operation that fails: a getvar of this name, or the flash or stage of the image.
    std::string operation;
    std::string first_failure;  // a part of its failure's text
    Log next;                   // what the device handles for a getvar that follows
  };
  const Case cases[] = {
      {"an unanswered command",
       [](FakeDevice& d) { d.unanswered = 1; },
       "getvar:slow",
       "LIBUSB_ERROR_TIMEOUT",
       {"@reset", "getvar:product"}},
      {"a short DATA",
       [](FakeDevice& d) { d.short_data = 4096; },
       "stage",
       "Fastboot can't handle this amount of data",
       {"@reset", "getvar:product"}},
      {"a flash whose download got no answer",
       [](FakeDevice& d) { d.unanswered = 1; },
       "flash",
       "LIBUSB_ERROR_TIMEOUT",
       {"@reset", "getvar:product"}},
      {"a flash whose data the host refused",
       [](FakeDevice& d) {
         d.no_mem_above = 1;
         d.no_mem_refusals = -1;
       },
       "flash",
       "LIBUSB_ERROR_NO_MEM",
       {"@reset", "getvar:product"}},
      {"the device's own refusal of a command",
       [](FakeDevice&) {},
       "getvar:refused",
       "no such variable",
       {"getvar:product"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_ = FakeDevice{};
    pauses_.clear();
    session_.reset();
    Session();
    c.arrange(device_);
    std::function<void()> first = c.operation == "flash"   ? Flash()
                                  : c.operation == "stage" ? Stage()
                                                           : Getvar(c.operation.substr(7));
    const std::string failure = Outcome(first);
    EXPECT_NE(failure.find(c.first_failure), std::string::npos) << failure;
    const std::size_t before = device_.handled.size();
    EXPECT_EQ(Outcome(Getvar("product")), "");
    EXPECT_EQ(HandledFrom(before), c.next);
    const bool reset = c.next.front() == "@reset";
    EXPECT_EQ(out_.str().find("reset fastboot device after: ") != std::string::npos, reset) << out_.str();
    // Only the NO_MEM case waits at the smallest write, on the scripted clock.
    for (auto pause : pauses_) EXPECT_EQ(pause, NO_MEMORY_PAUSE);
    out_.str("");
  }
}

// A device that comes back elsewhere after its reset is followed there by its serial, on
// the scripted clock; one that cannot be reset gets nothing more.
TEST_F(SessionResetTest, AfterTheResetTheDeviceIsFollowedOrNothingMoreIsSent) {
  Session();
  device_.unanswered = 1;
  EXPECT_NE(Outcome(Getvar("slow")), "");
  device_.absent_walks_after_reset = 2;
  device_.port_after_reset = base::PortPath{2, 4};
  EXPECT_EQ(Outcome(Getvar("product")), "");
  EXPECT_EQ(device_.resets, 2) << "the first operation's, and the one after the failure";
  EXPECT_EQ(Session().options().flashPortPath, (base::PortPath{2, 4}));
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(2)}));
  EXPECT_NE(out_.str().find("refresh port path:  [2, 4]"), std::string::npos) << out_.str();

  device_.unanswered = 1;
  device_.reset_refused = true;
  EXPECT_NE(Outcome(Getvar("slow")), "");
  const std::size_t before = device_.handled.size();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string failure = Outcome(Getvar("product"));
    EXPECT_NE(failure.find("not retried: the device could not be reset after"), std::string::npos) << failure;
    EXPECT_NE(failure.find("LIBUSB_ERROR_IO"), std::string::npos) << failure;
  }
  EXPECT_EQ(HandledFrom(before), Log{}) << "a device in an unknown state gets no command";
}

// Two flashes of one partition with nothing between: the device would place the second's
// first piece after the first's last, so it is reset between them; any other command between,
// or another partition, ends the device's series by itself.
TEST_F(SessionResetTest, AFlashOfThePartitionJustFlashedStartsAfterAReset) {
  struct Case {
    const char* name;
    std::function<void(FastbootAction&)> between;
    std::string second;  // the partition of the second flash
    int resets;
  };
  const Case cases[] = {
      {"the same partition", [](FastbootAction&) {}, "boot", 1},
      {"a getvar between", [](FastbootAction& s) { s.fastboot_getvar("product", nullptr, 10000); }, "boot", 0},
      {"a refused getvar between",
       [](FastbootAction& s) {
         try {
           s.fastboot_getvar("refused", nullptr, 10000);
         } catch (const std::exception&) {
         }
       },
       "boot", 0},
      {"another partition", [](FastbootAction&) {}, "system", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_ = FakeDevice{};
    session_.reset();
    EXPECT_EQ(Outcome(Flash()), "");
    c.between(Session());
    EXPECT_EQ(
        Outcome([&] { Session().fastboot_flash(c.second, image_.string(), nullptr, nullptr, std::nullopt, 60000); }),
        "");
    EXPECT_EQ(device_.resets, 1 + c.resets);
    if (c.resets == 1) {
      EXPECT_EQ(HandledFrom(device_.handled.size() - 4),
                (Log{"@reset", "download:000c0000", "data", "flash:" + c.second}));
    }
  }
}

// The rule holds whatever step sends the flash: data staged after a flash, then flashed by
// a plain command, would land after that flash's pieces unless the series is ended before
// the data goes out; a plain "flash:" right after a flash of that partition is reset first.
TEST_F(SessionResetTest, AFlashSentByAnyStepStartsAfterTheSeriesBeforeItEnded) {
  struct Case {
    const char* name;
    std::function<void(FastbootAction&)> then;
    Log handled;  // what the device handles after the first flash
  };
  const auto command = [](const std::string& text) {
    return [text](FastbootAction& s) { s.fastboot_command(text, 10000, nullptr); };
  };
  const Case cases[] = {
      {"a stage, then a flash command",
       [&](FastbootAction& s) {
         s.fastboot_stage("image.bin", nullptr, nullptr, 60000);
         command("flash:boot")(s);
       },
       {"@reset", "download:000c0000", "data", "flash:boot"}},
      {"a flash command of the partition just flashed", command("flash:boot"), {"@reset", "flash:boot"}},
      {"a flash command of another partition", command("flash:system"), {"flash:system"}},
      {"a getvar, then a stage and a flash command",
       [&](FastbootAction& s) {
         s.fastboot_getvar("product", nullptr, 10000);
         s.fastboot_stage("image.bin", nullptr, nullptr, 60000);
         command("flash:boot")(s);
       },
       {"getvar:product", "download:000c0000", "data", "flash:boot"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_ = FakeDevice{};
    session_.reset();
    EXPECT_EQ(Outcome(Flash()), "");
    const std::size_t before = device_.handled.size();
    EXPECT_EQ(Outcome([&] { c.then(Session()); }), "");
    EXPECT_EQ(HandledFrom(before), c.handled);
  }
}

// An unanswered "getvar:max-download-size" leaves the device unknown like any unanswered
// command: the flash fails naming it, nothing is downloaded, and the next attempt resets.
TEST_F(SessionResetTest, AnUnansweredBufferQuestionFailsTheFlashAndResets) {
  var_max_download_size.reset();
  EXPECT_EQ(Outcome(Getvar("product")), "");  // the session's first reset is behind it
  device_.unanswered = 1;
  const std::size_t before = device_.handled.size();
  const std::string failure = Outcome(Flash());
  EXPECT_NE(failure.find("no answer to getvar:max-download-size"), std::string::npos) << failure;
  EXPECT_NE(failure.find("LIBUSB_ERROR_TIMEOUT"), std::string::npos) << failure;
  EXPECT_EQ(HandledFrom(before), (Log{"getvar:max-download-size"})) << "no data after the open question";
  const std::size_t again = device_.handled.size();
  std::vector<std::string> infos;
  EXPECT_EQ(Outcome([&] {
              Session().fastboot_flash(
                  "boot", image_.string(), [&](const std::string& text) { infos.push_back(text); }, nullptr,
                  std::nullopt, 60000);
            }),
            "");
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.front().rfind("reset fastboot device after: no answer to getvar:max-download-size", 0), 0U)
      << infos.front();
  EXPECT_EQ(HandledFrom(again), (Log{"@reset", "getvar:max-download-size", "download:000c0000", "data", "flash:boot"}));
  EXPECT_NE(out_.str().find("reset fastboot device after: "), std::string::npos) << out_.str();
}

// A device left unknown that is gone for good: one round of the following rules, then every
// later attempt fails at once saying why nothing was retried.
TEST_F(SessionResetTest, ADeviceGoneAfterAFailureIsNotRetried) {
  EXPECT_EQ(Outcome(Getvar("product")), "");
  device_.unanswered = 1;
  EXPECT_NE(Outcome(Getvar("slow")), "");
  device_.absent_walks = 1000;
  pauses_.clear();
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string failure = Outcome(Getvar("product"));
    EXPECT_NE(failure.find("not retried: the device could not be found after \"Could not receive data"),
              std::string::npos)
        << failure;
    EXPECT_NE(failure.find("unable to reconnect"), std::string::npos) << failure;
  }
  EXPECT_EQ(pauses_.size(), 10U) << "one round of reconnection, not one per attempt";
}

// The job's end: a device left unknown is reset for the next job, one left well is not.
TEST_F(SessionResetTest, TheEndOfAJobResetsADeviceLeftUnknown) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "after a failure" : "after success");
    device_ = FakeDevice{};
    session_.reset();
    Session();
    device_.unanswered = fails ? 1 : 0;
    Outcome(Flash());
    Session().close();
    EXPECT_EQ(device_.resets, fails ? 2 : 1);
    Session().close();
    EXPECT_EQ(device_.resets, fails ? 2 : 1) << "once";
  }
}

// A data write the host refuses for want of memory goes again at half the size, down to
// 16 KiB, where it waits for memory on the clock; every byte arrives once, in order. The
// session tells the limit once.
TEST_F(SessionResetTest, WritesRefusedForWantOfMemoryGoAgainSmaller) {
  using Sizes = std::vector<std::size_t>;
  constexpr std::size_t KiB = 1024;
  struct Case {
    const char* name;
    std::size_t above;
    int refusals;
    Sizes refused;
    std::size_t written_in;  // the size of the writes that went through
    std::size_t pauses;
  };
  const Case cases[] = {
      {"fits at 256 KiB", 256 * KiB, -1, {768 * KiB, 384 * KiB}, 192 * KiB, 0},
      {"one refusal", 512 * KiB, 1, {768 * KiB}, 384 * KiB, 0},
      {"none at all even of 16 KiB for three tries", 1, 9, {}, 16 * KiB, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_ = FakeDevice{};
    pauses_.clear();
    out_.str("");
    session_.reset();
    Session();
    device_.no_mem_above = c.above;
    device_.no_mem_refusals = c.refusals;
    EXPECT_EQ(Outcome(Stage()), "");
    if (!c.refused.empty()) {
      EXPECT_EQ(Sizes(device_.refused_sizes.begin(), device_.refused_sizes.begin() + c.refused.size()), c.refused);
    }
    std::size_t total = 0;
    for (std::size_t size : device_.write_sizes) {
      EXPECT_LE(size, c.written_in);
      total += size;
    }
    EXPECT_EQ(total, 768 * KiB);
    EXPECT_EQ(device_.write_sizes.front(), c.written_in);
    EXPECT_EQ(pauses_.size(), c.pauses);
    EXPECT_EQ(device_.resets, 1) << "the first operation's only: nothing was sent of a refused write";
    const std::string line = "all USB transfers of this host share the limit usbcore.usbfs_memory_mb, now 2 MB";
    EXPECT_NE(out_.str().find(line), std::string::npos) << out_.str();
    EXPECT_EQ(out_.str().find(line), out_.str().rfind(line)) << "told once";
  }
}

// At 16 KiB the wait for memory ends with the write's own limit: the refusal is the failure.
TEST_F(SessionResetTest, AWriteThatNeverFindsMemoryFailsNamingIt) {
  Session();
  device_.no_mem_above = 1;
  device_.no_mem_refusals = -1;
  const std::string failure = Outcome(Stage());
  EXPECT_NE(failure.find("LIBUSB_ERROR_NO_MEM"), std::string::npos) << failure;
  EXPECT_EQ(pauses_.size(), static_cast<std::size_t>(DATA_WRITE_TIMEOUT_MS / NO_MEMORY_PAUSE.count()));
  EXPECT_TRUE(device_.write_sizes.empty());
}

}  // namespace
}  // namespace orvek::fastboot
