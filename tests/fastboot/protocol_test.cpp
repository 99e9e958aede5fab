#include "fastboot/protocol.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "fastboot/fastbooterrors.h"
#include "fastboot/memorysource.h"
#include "scriptedtransport.h"
#include "support/recordinglog.h"
#include "usb/usberror.h"

namespace orvek::fastboot {
namespace {

using testing::PatternBytes;
using testing::ScriptedTransport;

// The size of the writes made by a protocol built without a chunk size, as the one in the fixture
// is.
constexpr std::size_t MiB = 1024 * 1024;

// Collects what the two callbacks receive. The callbacks hold a pointer to this object, so it has
// to outlive the call they are passed to and must not be moved meanwhile.
struct Recorded {
  std::vector<std::pair<std::string, std::string>> messages;  // (header, payload)
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;

  MessageCallback message_callback() {
    return [this](const FastbootMessage& m) { messages.emplace_back(m.header, m.message); };
  }
  TransferProgressCallback progress_callback() {
    return [this](std::uint64_t sent, std::uint64_t total) { progress.emplace_back(sent, total); };
  }
};

class FastbootProtocolTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(usb.finished()) << usb.steps_left() << " steps unused"; }

  // Declared before protocol, which is built on it. The name does not hide the usb namespace in
  // usb::ReadFailedError, because a name before :: is looked up among namespaces and types only.
  ScriptedTransport usb;
  FastbootProtocol protocol{usb};
  Recorded recorded;
};

TEST_F(FastbootProtocolTest, SendCommandWritesTheWireFormOnly) {
  struct Case {
    const char* name;
    std::string command;
    // No value and an empty value differ on the wire: without an argument there is no colon, with
    // an empty one the colon stays.
    std::optional<std::string> arg;
    std::string wire;
  };
  const Case cases[] = {
      {"with argument", "getvar", "max-download-size", "getvar:max-download-size"},
      {"without argument", "reboot", std::nullopt, "reboot"},
      {"empty argument keeps the colon", "flash", "", "flash:"},
      {"utf-8 argument", "flash", "系统", "flash:系统"},
      {"oem text unchanged", "oem  two  blanks", std::nullopt, "oem  two  blanks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No reply is scripted, since SendCommand only writes; reading the answer is a separate call.
    usb.ExpectWrite(c.wire, COMMAND_TIMEOUT_MS);
    protocol.SendCommand(c.command, c.arg ? std::optional<std::string_view>(*c.arg) : std::nullopt);
  }
  usb.ExpectWrite("continue", 1234);
  protocol.SendCommand("continue", std::nullopt, 1234);
}

TEST_F(FastbootProtocolTest, LongCommandGoesOutInChunks) {
  ScriptedTransport small_usb;
  // The chunk size is given in KiB, so 1 means writes of at most 1024 bytes.
  FastbootProtocol one_kib(small_usb, 1);
  const std::string text = PatternBytes(2500);
  // The prefix takes 4 bytes of the first chunk and leaves 1020 for the text. The 2504 bytes go
  // out as 1024, 1024 and 456.
  small_usb.ExpectWrite("oem " + text.substr(0, 1020), COMMAND_TIMEOUT_MS)
      .ExpectWrite(text.substr(1020, 1024), COMMAND_TIMEOUT_MS)
      .ExpectWrite(text.substr(2044), COMMAND_TIMEOUT_MS);
  one_kib.SendCommand("oem " + text);
  // TearDown looks at the fixture's transport only, so this local one is checked here.
  EXPECT_TRUE(small_usb.finished());
}

TEST_F(FastbootProtocolTest, DownloadOfTwoAndAHalfMiBIsThreeWritesWithProgressAfterEach) {
  const std::size_t size = 2 * MiB + MiB / 2;
  const std::string data = PatternBytes(size);
  // 2.5 MiB is 2621440 bytes, 0x280000. The caller's 5000 covers both replies, while the data
  // writes keep their own limit.
  usb.Reply("DATA00280000", 5000)
      .ExpectWrite(data.substr(0, MiB), DATA_WRITE_TIMEOUT_MS)
      .ExpectWrite(data.substr(MiB, MiB), DATA_WRITE_TIMEOUT_MS)
      .ExpectWrite(data.substr(2 * MiB), DATA_WRITE_TIMEOUT_MS)
      .Reply("OKAY", 5000);
  MemorySource source(data);
  const std::string result =
      protocol.HandleDataSending(source, size, recorded.message_callback(), recorded.progress_callback(), 5000);
  EXPECT_EQ(result, "");
  // Reports are running totals, made after each write, and the last one equals the full size.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected{{MiB, size}, {2 * MiB, size}, {size, size}};
  EXPECT_EQ(recorded.progress, expected);
  // DATA is not shown to the callback; the final OKAY is.
  const std::vector<std::pair<std::string, std::string>> messages{{"OKAY", ""}};
  EXPECT_EQ(recorded.messages, messages);
}

TEST_F(FastbootProtocolTest, ZeroByteDownloadWritesNothingAndReportsNothing) {
  usb.Reply("DATA00000000", std::nullopt).Reply("OKAYstored", std::nullopt);
  MemorySource source("");
  // With no limit passed, both reads are made with nullopt. The OKAY payload is returned as in any
  // other exchange.
  EXPECT_EQ(protocol.HandleDataSending(source, 0, recorded.message_callback(), recorded.progress_callback()), "stored");
  EXPECT_EQ(usb.writes(), 0);
  EXPECT_TRUE(recorded.progress.empty());
}

TEST_F(FastbootProtocolTest, CharactersAfterTheEightDigitsAreIgnored) {
  // The size is taken from the first eight characters, here 4; the rest of the payload takes no
  // part in the comparison.
  usb.Reply("DATA00000004 and more", 100).ExpectWrite("abcd", DATA_WRITE_TIMEOUT_MS).Reply("OKAY", 100);
  MemorySource source("abcd");
  EXPECT_EQ(protocol.HandleDataSending(source, 4, DEFAULT_MESSAGE_CALLBACK, nullptr, 100), "");
}

TEST_F(FastbootProtocolTest, ShortDataRefusesBeforeWritingAnything) {
  // The count has to match exactly. Sending part of the data would leave the device with an
  // incomplete image, so nothing is written.
  usb.Reply("DATA00000003", 100);  // one byte less than asked; no write is scripted
  MemorySource source("abcd");
  try {
    protocol.HandleDataSending(source, 4, recorded.message_callback(), nullptr, 100);
    FAIL() << "no error";
  } catch (const FastbootTransferError& error) {
    EXPECT_STREQ(error.what(), "Device refused to download 4 bytes of data (accepts 3 bytes)");
    // The two sizes also travel as separate strings, the asked one first, for callers that build
    // their own message.
    EXPECT_EQ(error.arguments(), (std::vector<std::string>{"4", "3"}));
  }
  EXPECT_TRUE(recorded.messages.empty());
}

TEST_F(FastbootProtocolTest, WrongSuccessFinalIsAStateMismatchWithoutCallback) {
  struct Case {
    const char* name;
    std::string packet;
    bool data_phase;
    const char* text;
  };
  // Both packets are successful answers at the wrong moment. Each phase accepts one success
  // header, DATA before the bytes and OKAY otherwise, and the other one raises instead of being
  // skipped like an unknown packet.
  const Case cases[] = {
      {"OKAY where DATA is expected", "OKAYdone", true, "Expected DATA, got OKAY"},
      {"DATA where OKAY is expected", "DATA00000010", false, "Expected OKAY, got DATA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded seen;
    usb.Reply(c.packet, 10);
    MemorySource source("x");
    try {
      if (c.data_phase) {
        protocol.HandleDataSending(source, 1, seen.message_callback(), nullptr, 10);
      } else {
        protocol.HandleSimpleResponses(10, seen.message_callback());
      }
      ADD_FAILURE() << "no error";
    } catch (const FastbootStateMismatch& error) {
      EXPECT_STREQ(error.what(), c.text);
    }
    // The mismatch is raised before the callback is called, so the caller never sees the packet
    // that broke the exchange.
    EXPECT_TRUE(seen.messages.empty());
  }
}

TEST_F(FastbootProtocolTest, UnknownShortAndLowerCasePacketsAreDropped) {
  // Headers are compared with their case, and a packet shorter than four bytes has none. Each
  // dropped packet leads to another read with the same limit.
  usb.Reply("okayquiet", 10)
      .Reply("WHATever", 10)
      .Reply("", 10)
      .Reply("OKA", 10)
      .Reply("info text", 10)
      .Reply("OKAYresult", 10);
  EXPECT_EQ(protocol.HandleSimpleResponses(10, recorded.message_callback()), "result");
  const std::vector<std::pair<std::string, std::string>> messages{{"OKAY", "result"}};
  EXPECT_EQ(recorded.messages, messages);
}

TEST_F(FastbootProtocolTest, InfoPacketsReachTheCallbackBeforeTheFinalOkay) {
  // An INFO without text still counts as a message and reaches the callback with an empty payload.
  usb.Reply("INFOone", std::nullopt)
      .Reply("INFO", std::nullopt)
      .Reply("INFOthree", std::nullopt)
      .Reply("OKAYdone", std::nullopt);
  EXPECT_EQ(protocol.HandleSimpleResponses(std::nullopt, recorded.message_callback()), "done");
  const std::vector<std::pair<std::string, std::string>> messages{
      {"INFO", "one"}, {"INFO", ""}, {"INFO", "three"}, {"OKAY", "done"}};
  EXPECT_EQ(recorded.messages, messages);
}

// A bootloader may answer with up to 256 bytes in one packet: every one is read whole.
TEST_F(FastbootProtocolTest, ResponsesOfUpTo256BytesAreReadWhole) {
  const std::string info(252, 'i'), result = std::string(100, 'a') + std::string(152, 'b');
  usb.Reply("INFO" + info, 10).Reply("INFO" + std::string(61, 'j'), 10).Reply("OKAY" + result, 10);
  EXPECT_EQ(protocol.HandleSimpleResponses(10, recorded.message_callback()), result);
  const std::vector<std::pair<std::string, std::string>> messages{
      {"INFO", info}, {"INFO", std::string(61, 'j')}, {"OKAY", result}};
  EXPECT_EQ(recorded.messages, messages);
}

// A response is one packet. A device that puts two into one packet sent one INFO whose text
// holds the rest: the host cannot tell where the text ends, so it waits for a final response.
TEST_F(FastbootProtocolTest, TwoResponsesInOnePacketAreOneResponse) {
  usb.Reply("INFOwritingOKAY", 10)
      .ReadFails(
          [] {
            throw usb::ReadFailedError("Could not receive data from first (timeout 10ms)",
                                       usb::LibusbError(usb::LibusbErrorCode::Timeout, "LIBUSB_ERROR_TIMEOUT"));
          },
          10);
  EXPECT_THROW(protocol.HandleSimpleResponses(10, recorded.message_callback()), usb::ReadFailedError);
  const std::vector<std::pair<std::string, std::string>> messages{{"INFO", "writingOKAY"}};
  EXPECT_EQ(recorded.messages, messages);
}

// INFO packets that keep a long flash alive: each read waits its own limit, however many come.
TEST_F(FastbootProtocolTest, EveryKeepAliveStartsANewWaitOfTheSameLimit) {
  for (int i = 0; i < 40; ++i) usb.Reply("INFOwriting " + std::to_string(i), 500);
  usb.Reply("OKAY", 500);
  EXPECT_EQ(protocol.HandleSimpleResponses(500, recorded.message_callback()), "");
  ASSERT_EQ(recorded.messages.size(), 41u);
  EXPECT_EQ(recorded.messages[39], std::make_pair(std::string("INFO"), std::string("writing 39")));
}

TEST_F(FastbootProtocolTest, FailReachesTheCallbackThenRaises) {
  // FAIL ends the exchange like OKAY does, except that its payload becomes the text of the error.
  usb.Reply("INFOerasing", 10).Reply("FAILpartition does not exist", 10);
  try {
    protocol.HandleSimpleResponses(10, recorded.message_callback());
    FAIL() << "no error";
  } catch (const FastbootRemoteFailure& error) {
    EXPECT_STREQ(error.what(), "FAIL: partition does not exist");
    // A caller that catches the common USB error type also gets failures reported by the device.
    EXPECT_TRUE(dynamic_cast<const usb::CommonUsbError*>(&error) != nullptr);
  }
  // The FAIL packet is recorded although the call threw, which proves that the callback runs
  // first.
  const std::vector<std::pair<std::string, std::string>> messages{{"INFO", "erasing"},
                                                                  {"FAIL", "partition does not exist"}};
  EXPECT_EQ(recorded.messages, messages);
}

TEST_F(FastbootProtocolTest, ThrowingMessageCallbackEndsTheExchangeAtOnce) {
  // One reply is enough: the exception must leave before another read is tried.
  usb.Reply("INFOfirst", 10);
  const MessageCallback stop = [](const FastbootMessage& m) { throw std::runtime_error("stopped at " + m.message); };
  // EXPECT_THROW checks only the type, so the inner handler checks the text and throws again for
  // the outer check to see.
  EXPECT_THROW(
      {
        try {
          protocol.HandleSimpleResponses(10, stop);
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "stopped at first");
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(FastbootProtocolTest, NulBytesOfAPayloadAreKept) {
  // 17 bytes: 4 of header, 10 of text and 3 NULs, which leaves the 13 expected below. The NULs are
  // part of the payload and are not trimmed.
  const std::string packet("OKAY0x10000000\0\0\0", 17);
  usb.Reply(packet, 10);
  const std::string result = protocol.HandleSimpleResponses(10, recorded.message_callback());
  EXPECT_EQ(result, std::string("0x10000000\0\0\0", 13));
  // ASSERT stops the test here, because the next line indexes the first message.
  ASSERT_EQ(recorded.messages.size(), 1u);
  EXPECT_EQ(recorded.messages[0].second.size(), 13u);
}

TEST_F(FastbootProtocolTest, ThrowingProgressCallbackIsLoggedAndIgnored) {
  const std::string data = PatternBytes(2 * MiB);
  usb.Reply("DATA00200000", 10)
      .ExpectWrite(data.substr(0, MiB), DATA_WRITE_TIMEOUT_MS)
      .ExpectWrite(data.substr(MiB), DATA_WRITE_TIMEOUT_MS)
      .Reply("OKAY", 10);
  int calls = 0;
  const TransferProgressCallback throwing = [&calls](std::uint64_t sent, std::uint64_t) {
    ++calls;
    // A broken progress display must not abort a transfer that is half done, unlike a message
    // callback, whose exception ends the exchange.
    throw std::runtime_error("bar broke at " + std::to_string(sent));
  };
  MemorySource source(data);
  // Has to exist before the transfer starts in order to catch the lines logged during it.
  const orvek::testing::RecordingLog log;
  protocol.HandleDataSending(source, 2 * MiB, DEFAULT_MESSAGE_CALLBACK, throwing, 10);
  // The first exception does not switch the callback off: it is called again after the second
  // write.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(log.lines(),
            "Progress callback raised an exception. bar broke at 1048576\n"
            "Progress callback raised an exception. bar broke at 2097152\n");
}

TEST_F(FastbootProtocolTest, SourceEndingEarlyFailsAtOnce) {
  const std::string data = PatternBytes(MiB + 100);
  // The device accepts 2 MiB but the source holds 1048676 bytes. After the first full write 100
  // bytes are left, too few for the next chunk.
  usb.Reply("DATA00200000", 10).ExpectWrite(data.substr(0, MiB), DATA_WRITE_TIMEOUT_MS);
  MemorySource source(data);
  try {
    protocol.HandleDataSending(source, 2 * MiB, DEFAULT_MESSAGE_CALLBACK, nullptr, 10);
    FAIL() << "no error";
  } catch (const FastbootSourceEndedError& error) {
    EXPECT_STREQ(error.what(), "Download source ended after 1048676 of 2097152 bytes");
  }
  // The 100 leftover bytes are not sent, and no final answer is awaited, as the script has none.
  EXPECT_EQ(usb.writes(), 1);
}

// Lends its bytes in place only within runs of `run` bytes, as a piece made of pieces does.
class RunSource final : public image::ByteSource {
 public:
  RunSource(std::string bytes, std::size_t run) : bytes_(std::move(bytes)), run_(run) {}
  std::uint64_t size() const override { return bytes_.size(); }
  // Reading moves the run position along with the inner source, so that later views are judged
  // from the right place.
  std::size_t read(std::span<std::uint8_t> out) override {
    const std::size_t count = bytes_.read(out);
    position_ += count;
    return count;
  }
  std::optional<std::span<const std::uint8_t>> view(std::size_t length) override {
    // Lends only when the first and the last byte wanted lie in the same run. With runs of 1.5
    // MiB, 1 MiB asked at 1 MiB starts in run 0 and ends in run 1, so it is refused. The position
    // stays put, and the caller can read the same bytes instead.
    if (position_ / run_ != (position_ + length - 1) / run_) return std::nullopt;
    const auto bytes = bytes_.view(length);
    if (bytes) {
      ++lent;
      position_ += length;
    }
    return bytes;
  }
  int lent = 0;

 private:
  MemorySource bytes_;
  std::size_t run_;
  // Has to match the inner source's own position, so both read and a successful view advance it.
  std::size_t position_ = 0;
};

TEST_F(FastbootProtocolTest, BytesLentInPlaceOrReadGoOutInTheSameOneMiBWrites) {
  const std::size_t size = 3 * MiB + 10;
  const std::string data = PatternBytes(size);
  usb.Reply("DATA0030000a", 50)
      .ExpectWrite(data.substr(0, MiB), DATA_WRITE_TIMEOUT_MS)
      .ExpectWrite(data.substr(MiB, MiB), DATA_WRITE_TIMEOUT_MS)
      .ExpectWrite(data.substr(2 * MiB, MiB), DATA_WRITE_TIMEOUT_MS)
      .ExpectWrite(data.substr(3 * MiB), DATA_WRITE_TIMEOUT_MS)
      .Reply("OKAY", 50);
  // The chunk starting at 2 MiB ends exactly at the run border of 3 MiB, so it still fits; the
  // last 10 bytes open a third run.
  RunSource source(data, MiB + MiB / 2);  // runs end at 1.5 MiB and 3 MiB
  protocol.HandleDataSending(source, size, DEFAULT_MESSAGE_CALLBACK, recorded.progress_callback(), 50);
  EXPECT_EQ(source.lent, 3);  // all but the write across 1.5 MiB, which is read
  EXPECT_EQ(recorded.progress.back(), std::make_pair(std::uint64_t{size}, std::uint64_t{size}));
}

TEST_F(FastbootProtocolTest, TransportFailurePropagatesUnchanged) {
  // The scripted step throws from inside the read. The protocol must neither wrap nor retry it, so
  // the type and the text arrive as the transport made them.
  usb.ReadFails(
      [] {
        throw usb::ReadFailedError("Could not receive data from first (timeout 10ms)",
                                   usb::LibusbError(usb::LibusbErrorCode::Timeout, "LIBUSB_ERROR_TIMEOUT"));
      },
      10);
  try {
    protocol.HandleSimpleResponses(10);
    FAIL() << "no error";
  } catch (const usb::ReadFailedError& error) {
    // The text joins the transport's own message with the name and number of the libusb error.
    EXPECT_STREQ(error.what(), "Could not receive data from first (timeout 10ms): LIBUSB_ERROR_TIMEOUT [-7]");
  }
}

TEST_F(FastbootProtocolTest, MalformedDataSizeFailsWithTheConversionError) {
  // Seven digits, a letter outside the hex range, a sign in place of a digit, and no digits at
  // all.
  for (const char* packet : {"DATA0000001", "DATA0000g000", "DATA-0000001", "DATA"}) {
    SCOPED_TRACE(packet);
    usb.Reply(packet, 10);
    MemorySource source("x");
    // The size asked is 1, the very number a lenient conversion would make of 0000001. The error
    // therefore has to come from the form of the digits and not from comparing sizes.
    EXPECT_THROW(protocol.HandleDataSending(source, 1, DEFAULT_MESSAGE_CALLBACK, nullptr, 10), DataSizeFormatError);
  }
}

TEST(ParseDataSize, ReadsEightHexDigitsOfEitherCase) {
  struct Case {
    const char* payload;
    std::uint32_t size;
  };
  // Eight hex digits fill 32 bits exactly, so ffffffff is the largest size that can be read and
  // nothing can overflow.
  const Case cases[] = {
      {"00000000", 0},          {"0000a000", 40960},         {"0000A000", 40960},
      {"ffffffff", 0xffffffff}, {"10000000xyz", 0x10000000}, {"0012abCD", 0x0012abcd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(ParseDataSize(c.payload), c.size);
  }
}

TEST(FastbootProtocol, ZeroChunkSizeIsRefused) {
  ScriptedTransport usb;
  // Chunks of zero bytes could never move a transfer forward, so the constructor refuses the value
  // before anything is sent.
  EXPECT_THROW(FastbootProtocol(usb, 0), std::invalid_argument);
}

}  // namespace
}  // namespace orvek::fastboot
