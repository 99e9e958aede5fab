// The session's fixed texts: the guard's messages and its debug report, the simulated
// session's answers, the UTF-8 check and the USB speed names (the transport's, which the
// session names as its own).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "fastboot/exceptionhandler.h"
#include "fastboot/simulatedsession.h"
#include "fastboot/usbspeed.h"
#include "fastboot/utf8text.h"

namespace orvek::fastboot {
namespace {

using namespace std::string_literals;

// Each failure kind gives the guard's message, and the failure carries the cause that the
// layer below could tell, so that the driver can explain a device this user may not open.
TEST(FastbootErrorHandler, EachFailureKindGivesItsMessageAndCause) {
  using base::DeviceFailureCause;
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string message;
    DeviceFailureCause cause;
  };
  const Case cases[] = {
      {"other DATA size", [] { throw FastbootTransferError(4, 8); }, "Fastboot can't handle this amount of data",
       DeviceFailureCause::Unknown},
      {"wrong final", [] { throw FastbootStateMismatch("OKAY", "DATA"); },
       "Fastboot responded with the wrong packet type", DeviceFailureCause::Unknown},
      {"FAIL", [] { throw FastbootRemoteFailure("no"); }, "Fastboot reported failure", DeviceFailureCause::Unknown},
      {"open refused", [] { throw usb::LibusbError(usb::LibusbErrorCode::Access, "LIBUSB_ERROR_ACCESS"); },
       "Fastboot Exception LIBUSB_ERROR_ACCESS [-3]", DeviceFailureCause::AccessDenied},
      {"claimed by another program", [] { throw usb::LibusbError(usb::LibusbErrorCode::Busy, "LIBUSB_ERROR_BUSY"); },
       "Fastboot Exception LIBUSB_ERROR_BUSY [-6]", DeviceFailureCause::Busy},
      {"another libusb error", [] { throw usb::LibusbError(usb::LibusbErrorCode::Io, "LIBUSB_ERROR_IO"); },
       "Fastboot Exception LIBUSB_ERROR_IO [-1]", DeviceFailureCause::Unknown},
      {"no device at the port", [] { throw usb::DeviceNotFoundError(); },
       "Fastboot Exception No device available, or it is in the wrong configuration.", DeviceFailureCause::NotFound},
      {"reconnection that ended refused", [] { throw SessionFailure("gave up", DeviceFailureCause::AccessDenied); },
       "Fastboot Exception gave up", DeviceFailureCause::AccessDenied},
      {"anything else", [] { throw std::runtime_error("cable pulled"); }, "Fastboot Exception cable pulled",
       DeviceFailureCause::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      fastboot_error_handler([&c]() -> int {
        c.raise();
        return 1;
      });
      ADD_FAILURE() << "no failure";
    } catch (const SessionFailure& failure) {
      EXPECT_EQ(failure.what(), c.message);
      EXPECT_EQ(failure.cause(), c.cause);
    }
  }
  EXPECT_EQ(fastboot_error_handler([] { return 7; }), 7);
}

// With "--debug" a failure the guard did not expect is described: a header on the plain
// output, the failure's type and text on the error output. The wire protocol's own failures,
// and every failure without "--debug", are not.
TEST(FastbootErrorHandler, DebugReportDescribesOnlyUnexpectedFailures) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    bool debug;
    bool described;
  };
  const Case cases[] = {
      {"unexpected, with debug", [] { throw std::runtime_error("cable pulled"); }, true, true},
      {"unexpected, without debug", [] { throw std::runtime_error("cable pulled"); }, false, false},
      {"the device's FAIL", [] { throw FastbootRemoteFailure("no"); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    std::ostringstream err;
    const DebugReport report = c.debug ? DebugReport(out, err) : DebugReport();
    EXPECT_THROW(fastboot_error_handler(
                     [&c]() -> int {
                       c.raise();
                       return 1;
                     },
                     report),
                 SessionFailure);
    EXPECT_EQ(out.str(), c.described ? "\ndebug info: \n" : "");
    EXPECT_EQ(err.str(), c.described ? "Failure of type std::runtime_error: cable pulled\n" : "");
  }
}

// Every operation of the simulated session waits its delay and answers the simulated text,
// without calling back.
TEST(SimulatedSession, EveryOperationAnswersAfterItsDelay) {
  std::vector<std::chrono::milliseconds> waits;
  SimulatedSession session([&waits](std::chrono::milliseconds d) { waits.push_back(d); });
  int callbacks = 0;
  const InfoCallback info = [&callbacks](const std::string&) { ++callbacks; };
  const ProgressCallback progress = [&callbacks](double) { ++callbacks; };
  const std::vector<OperationResult> results = {
      session.fastboot_flash("boot", "/no/such.img", info, progress, 2, 1000),
      session.fastboot_stage("stage.bin", progress, info, 1000),
      session.fastboot_continue(info),
      session.fastboot_reboot(),
  };
  for (const OperationResult& result : results) {
    EXPECT_EQ(result.kind, OperationResult::Kind::Text);
    EXPECT_EQ(result.value, "simulate-execute");
  }
  EXPECT_EQ(session.fastboot_oem("unlock", 1000, info), "simulate-execute");
  EXPECT_EQ(session.fastboot_getvar("product", info, 1000), "simulate-execute");
  session.close();
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(6, SIMULATED_DELAY));
  EXPECT_EQ(callbacks, 0);
}

TEST(DecodeUtf8, AcceptsUtf8AndNamesTheFirstBadByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain\0text"s, ""},
      {"中文 and ü and 😀", ""},
      {"\xff", "byte 0xff at position 0: invalid start byte"},
      {"ab\xc3", "byte 0xc3 at position 2: unexpected end of data"},
      {"a\xc3(", "byte 0xc3 at position 1: invalid continuation byte"},
      {"\xc0\xaf", "byte 0xc0 at position 0: invalid start byte"},                 // overlong
      {"\xed\xa0\x80", "byte 0xed at position 0: invalid continuation byte"},      // surrogate
      {"\xf4\x90\x80\x80", "byte 0xf4 at position 0: invalid continuation byte"},  // past U+10FFFF
  };
  for (const auto& [bytes, error] : cases) {
    SCOPED_TRACE(bytes);
    if (error.empty()) {
      EXPECT_EQ(DecodeUtf8(bytes), bytes);
      continue;
    }
    try {
      DecodeUtf8(bytes);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& failure) {
      EXPECT_EQ(failure.what(), "device text is not UTF-8: " + error);
    }
  }
}

TEST(DecodeUtf8Replacing, ReplacesEachByteThatBeginsNoSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"中文 and 😀", "中文 and 😀"},
      {"\xff", "\uFFFD"},
      {"ab\xc3", "ab\uFFFD"},
      {"a\xc3(", "a\uFFFD("},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate: three bytes, none begins a sequence
      {"\xff\xfe\xc3(bad utf-8\x80", "\uFFFD\uFFFD\uFFFD(bad utf-8\uFFFD"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(DecodeUtf8Replacing(bytes), text);
  }
}

TEST(GetUsbVersionByNumber, IsTheTransportsText) {
  for (int code = -1; code <= 6; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(get_usb_version_by_number(code), usb::get_usb_version_by_number(code));
  }
  EXPECT_EQ(get_usb_version_by_number(3), "USB 2.0 (高速)");
}

}  // namespace
}  // namespace orvek::fastboot
