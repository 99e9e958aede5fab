// The job's exception kinds. Each is bound to one Code and composes, when raised,
// the three-line message that the caller finally sees:
//   "\n【Code】 <number>\n【Reason】<reason text>\n【Detail】<detail>"
#pragma once

#include <stdexcept>
#include <string>

#include "base/errorcode.h"

namespace orvek::base {

// Root of every exception kind of the system.
class BaseException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An exception that carries one of the job's codes; what() is the composed message.
class CodedException : public BaseException {
 public:
  CodedException(const Code& code, const std::string& detail);

  const Code& code() const { return code_; }
  const std::string& message() const { return message_; }
  // The detail alone, as given.
  const std::string& detail() const { return detail_; }

 private:
  Code code_;
  std::string message_;
  std::string detail_;
};

std::string format_code_message(const Code& code, const std::string& detail);

#define ORVEK_CODED_EXCEPTION(Name, BoundCode)                                      \
  class Name : public CodedException {                                              \
   public:                                                                          \
    explicit Name(const std::string& detail) : CodedException(BoundCode, detail) {} \
  }

ORVEK_CODED_EXCEPTION(FastbootActionExecuteException, FASTBOOT_EXECUTE_ERROR);
ORVEK_CODED_EXCEPTION(FastbootFileLostException, FLASH_FILE_LOST_ERROR);
ORVEK_CODED_EXCEPTION(FlashFileNotExistException, FLASH_FILE_DIR_NOT_EXIST_ERROR);
ORVEK_CODED_EXCEPTION(FastbootYamlNotFoundException, FASTBOOT_YAML_LOAD_ERROR);
ORVEK_CODED_EXCEPTION(FastbootYamlLoadException, FASTBOOT_YAML_LOAD_ERROR);
ORVEK_CODED_EXCEPTION(FastbootYamlCheckException, FASTBOOT_YAML_VALIDATE_ERROR);
ORVEK_CODED_EXCEPTION(FastbootActionNotSupportError, FASTBOOT_ACTION_NOT_SUPPORT);
ORVEK_CODED_EXCEPTION(VarLogicExecuteError, VAR_LOGIC_EXECUTE_ERROR);
ORVEK_CODED_EXCEPTION(TcpFeedBackConnectError, FEEDBACK_TPC_CONNECT_ERROR);
ORVEK_CODED_EXCEPTION(PartitionFileIllegalError, DTS_FILE_ILLEGAL_ERROR);
ORVEK_CODED_EXCEPTION(FlashFileConfigError, FLASH_CONFIG_LOAD_ERROR);
ORVEK_CODED_EXCEPTION(FlashNotMatchError, FLASH_MATCH_FLASH_ERROR);
ORVEK_CODED_EXCEPTION(CompressNotMatchError, COMPRESS_NOT_VALIDATA_ERROR);

#undef ORVEK_CODED_EXCEPTION

// Why a device could not be reached, as far as the layer that met the failure could tell.
enum class DeviceFailureCause {
  Unknown,
  // The operating system refused to open the device: the user lacks access to it (on
  // Windows: another program holds it).
  AccessDenied,
  // The system has no driver through which libusb reaches the device (on Windows: WinUSB is
  // not bound to its interface).
  NotSupported,
  // Another program has claimed the device's interface (LIBUSB_ERROR_BUSY).
  Busy,
  // No fastboot device at the port asked for.
  NotFound,
};

// The device session could not make its first connection. The driver explains `cause()`
// to the person at the terminal; the message stays the coded one.
class FastbootDeviceInitException : public CodedException {
 public:
  explicit FastbootDeviceInitException(const std::string& detail,
                                       DeviceFailureCause cause = DeviceFailureCause::Unknown)
      : CodedException(FASTBOOT_DEVICE_INIT_ERROR, detail), cause_(cause) {}

  DeviceFailureCause cause() const { return cause_; }

 private:
  DeviceFailureCause cause_;
};

}  // namespace orvek::base
