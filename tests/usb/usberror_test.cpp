/*
 * Checks how USB error texts are put together and which base classes can catch them. One group of
 * errors fills a format's places from a list of arguments; another joins a message with the libusb
 * error that caused it, if there is one. The run-time tests compare the texts and the parts kept
 * beside them, and the static assertions stop the build if the class relations change.
 */
#include "usb/usberror.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace orvek::usb {
namespace {

TEST(FormatWithArguments, FillsPlacesInOrder) {
  struct Case {
    const char* name;
    std::string format;
    std::vector<std::string> arguments;
    std::string text;
  };
  // Filled-in text isn't searched again, so an argument "%s" stays as it is and "b" goes to the
  // second place. Surplus arguments are ignored, and places without an argument stay in the text.
  const Case cases[] = {
      {"two places",
       "Could not send data to %s (timeout %sms)",
       {"[1, 2] ABC", "30000"},
       "Could not send data to [1, 2] ABC (timeout 30000ms)"},
      {"no places", "plain", {"unused"}, "plain"},
      {"argument holding a place", "%s and %s", {"%s", "b"}, "%s and b"},
      {"too few arguments", "%s-%s", {"a"}, "a-%s"},
      {"adjacent", "%s%s", {"x", "y"}, "xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatWithArguments(c.format, c.arguments), c.text);
    // The exception gives the filled text from what() but keeps the raw format and arguments for
    // its callers.
    const FormatMessageWithArgumentsException error(c.format, c.arguments);
    EXPECT_EQ(error.what(), c.text);
    EXPECT_EQ(error.format(), c.format);
    EXPECT_EQ(error.arguments(), c.arguments);
  }
}

TEST(UsbErrors, TextsAndFamily) {
  const LibusbError timeout(LibusbErrorCode::Timeout, "LIBUSB_ERROR_TIMEOUT");
  // The numeric libusb code follows the name in brackets.
  EXPECT_STREQ(timeout.what(), "LIBUSB_ERROR_TIMEOUT [-7]");

  // what() appends the cause after a colon, while message() gives the text without it.
  const ReadFailedError read("Could not receive data from [1, 2] ABC (timeout 30000ms)", timeout);
  EXPECT_STREQ(read.what(), "Could not receive data from [1, 2] ABC (timeout 30000ms): LIBUSB_ERROR_TIMEOUT [-7]");
  // An assertion that ends the test here, because the next line reads the optional's value.
  ASSERT_TRUE(read.usb_error().has_value());
  EXPECT_EQ(read.usb_error()->code(), LibusbErrorCode::Timeout);
  EXPECT_EQ(read.message(), "Could not receive data from [1, 2] ABC (timeout 30000ms)");

  // Without a libusb cause the text stands alone, with no colon or code after it.
  const WriteFailedError closed("This handle has been closed, probably due to another being opened.", std::nullopt);
  EXPECT_STREQ(closed.what(), "This handle has been closed, probably due to another being opened.");
  EXPECT_FALSE(closed.usb_error().has_value());

  const DeviceNotFoundError missing({"[1, 2]"});
  EXPECT_STREQ(missing.what(), "No device available, or it is in the wrong configuration.");
}

// Handlers above the transport catch the family by its root.
static_assert(std::is_base_of_v<CommonUsbError, ReadFailedError>);
static_assert(std::is_base_of_v<LibusbWrappingError, WriteFailedError>);
static_assert(std::is_base_of_v<FormatMessageWithArgumentsException, DeviceNotFoundError>);
// A bare LibusbError is outside the family: a handler for CommonUsbError catches it only once it
// is wrapped in an error such as ReadFailedError.
static_assert(!std::is_base_of_v<CommonUsbError, LibusbError>);

}  // namespace
}  // namespace orvek::usb
