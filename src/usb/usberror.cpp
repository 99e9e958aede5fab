/*
 * Builds the texts of the USB errors when they are constructed, so what() later only returns a
 * stored string. FormatWithArguments fills the "%s" places for the formatted family, and
 * WrappedText joins a message with its libusb cause. The constructors hand the finished text to
 * the base class and keep the separate pieces beside it for handlers.
 */
#include "usb/usberror.h"

#include <utility>

namespace orvek::usb {

LibusbError::LibusbError(LibusbErrorCode code, std::string name)
    : std::runtime_error(name + " [" + std::to_string(static_cast<int>(code)) + "]"),
      code_(code),
      name_(std::move(name)) {}

std::string FormatWithArguments(const std::string& format, const std::vector<std::string>& arguments) {
  std::string text;
  std::size_t next_argument = 0;
  std::size_t position = 0;
  while (position < format.size()) {
    const std::size_t place = format.find("%s", position);
    // Running out of either places or arguments ends the loop, and the rest of the format is
    // appended as it stands: "%s to %s" with {"a"} gives "a to %s".
    if (place == std::string::npos || next_argument == arguments.size()) {
      break;
    }
    text.append(format, position, place - position);
    text += arguments[next_argument++];
    // The search resumes in the format, so a "%s" inside an inserted argument is not filled.
    position = place + 2;
  }
  text.append(format, position, std::string::npos);
  return text;
}

// The base is initialised first and reads both parameters before the members move from them.
FormatMessageWithArgumentsException::FormatMessageWithArgumentsException(std::string format,
                                                                         std::vector<std::string> arguments)
    : CommonUsbError(FormatWithArguments(format, arguments)),
      format_(std::move(format)),
      arguments_(std::move(arguments)) {}

DeviceNotFoundError::DeviceNotFoundError(std::vector<std::string> arguments)
    : FormatMessageWithArgumentsException(DEVICE_NOT_FOUND_TEXT, std::move(arguments)) {}

namespace {

std::string WrappedText(const std::string& message, const std::optional<LibusbError>& usb_error) {
  return usb_error ? message + ": " + usb_error->what() : message;
}

}  // namespace

LibusbWrappingError::LibusbWrappingError(const std::string& message, std::optional<LibusbError> usb_error)
    : CommonUsbError(WrappedText(message, usb_error)), message_(message), usb_error_(std::move(usb_error)) {}

}  // namespace orvek::usb
