// The family of USB communication errors. libusb's integer codes never travel above the
// seam (libusbseam.cpp): they become a LibusbError there, which carries the code and its name.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvek::usb {

// libusb's error codes, with the values libusb gives them (checked against libusb at the seam).
enum class LibusbErrorCode : int {
  Io = -1,
  InvalidParam = -2,
  Access = -3,
  NoDevice = -4,
  NotFound = -5,
  Busy = -6,
  Timeout = -7,
  Overflow = -8,
  Pipe = -9,
  Interrupted = -10,
  NoMem = -11,
  NotSupported = -12,
  Other = -99,
};

// An error that libusb reported. Listing, opening, detaching and claiming throw it unchanged;
// transfers wrap it in ReadFailedError / WriteFailedError.
// what() is "<name> [<code>]", for example "LIBUSB_ERROR_TIMEOUT [-7]".
class LibusbError : public std::runtime_error {
 public:
  LibusbError(LibusbErrorCode code, std::string name);

  LibusbErrorCode code() const { return code_; }
  const std::string& name() const { return name_; }

 private:
  LibusbErrorCode code_;
  std::string name_;
};

// Root of the transport's own failures (and, through FormatMessageWithArgumentsException,
// of the fastboot wire protocol's).
class CommonUsbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure whose text is `format` with `arguments` put into its "%s" places, in order.
// The arguments are kept as text for handlers that want them.
class FormatMessageWithArgumentsException : public CommonUsbError {
 public:
  FormatMessageWithArgumentsException(std::string format, std::vector<std::string> arguments);

  const std::string& format() const { return format_; }
  const std::vector<std::string>& arguments() const { return arguments_; }

 private:
  std::string format_;
  std::vector<std::string> arguments_;
};

// Puts the arguments into the "%s" places of `format`, in order; surplus places stay "%s",
// surplus arguments are dropped.
std::string FormatWithArguments(const std::string& format, const std::vector<std::string>& arguments);

inline constexpr const char* DEVICE_NOT_FOUND_TEXT = "No device available, or it is in the wrong configuration.";

// No device on the bus matched. `arguments` describe the search (not part of the text).
class DeviceNotFoundError : public FormatMessageWithArgumentsException {
 public:
  explicit DeviceNotFoundError(std::vector<std::string> arguments = {});
};

// A failure of ours, possibly caused by a libusb error. what() is the message, then ": " and
// the libusb error's text when there is one.
class LibusbWrappingError : public CommonUsbError {
 public:
  LibusbWrappingError(const std::string& message, std::optional<LibusbError> usb_error);

  const std::string& message() const { return message_; }
  const std::optional<LibusbError>& usb_error() const { return usb_error_; }

 private:
  std::string message_;
  std::optional<LibusbError> usb_error_;
};

class WriteFailedError : public LibusbWrappingError {
 public:
  using LibusbWrappingError::LibusbWrappingError;
};

class ReadFailedError : public LibusbWrappingError {
 public:
  using LibusbWrappingError::LibusbWrappingError;
};

// A setting without a read or a write endpoint cannot be opened. Carries no message.
class MissingEndpointError : public std::logic_error {
 public:
  MissingEndpointError() : std::logic_error("") {}
};

}  // namespace orvek::usb
