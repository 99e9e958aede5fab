// Error codes that a flash job reports to its caller, and the outcome record of one action.
#pragma once

#include <string>

namespace orvek::base {

// One numbered error with its fixed reason text. Codes compare by number only.
struct Code {
  int code;
  std::string msg_tip;

  bool operator==(const Code& other) const { return code == other.code; }
};

inline const Code OK_CODE{20000, "success"};
inline const Code FLASH_FILE_DIR_NOT_EXIST_ERROR{20001, "The flashing path does not exist"};
inline const Code FLASH_YAML_NOT_EXIST_ERROR{20002, "The flashing file is illegal. Please check the flashing package"};
inline const Code FASTBOOT_YAML_VALIDATE_ERROR{20003,
                                               "The flashing file is illegal. Please check the flashing package"};
inline const Code FASTBOOT_YAML_LOAD_ERROR{20004, "The flashing file is illegal. Please check the flashing package"};
inline const Code FASTBOOT_DEVICE_NOT_FOUND{20005, "Fastboot device not found"};
inline const Code FASTBOOT_DEVICE_INIT_ERROR{20006, "Fastboot device initialization failed"};
inline const Code FASTBOOT_EXECUTE_ERROR{20007, "Fastboot execution failed"};
inline const Code FLASH_FILE_LOST_ERROR{20008, "The flashing file is missing!"};
inline const Code FASTBOOT_ACTION_NOT_SUPPORT{20009, "Unsupported flashing steps"};
inline const Code VAR_LOGIC_EXECUTE_ERROR{20010, "Variable logic execution failed"};
inline const Code FEEDBACK_TPC_CONNECT_ERROR{20011, "TCP connection error"};
inline const Code DTS_FILE_ILLEGAL_ERROR{20012, "Partition configuration table is illegal"};
inline const Code FLASH_CONFIG_LOAD_ERROR{20013, "Flashing file configuration error"};
inline const Code FLASH_MATCH_FLASH_ERROR{20014, "Unable to identify flashing media as partition table not matched"};
inline const Code COMPRESS_NOT_VALIDATA_ERROR{
    20015, "Compress format error, please check the partition configuration table of the flashing package"};

// What an action returns once it has run: OK_CODE and no detail on success,
// otherwise the failure's code and detail text. Immutable once made.
class FailMessage {
 public:
  FailMessage(Code code, std::string desc) : code_(std::move(code)), desc_(std::move(desc)) {}

  static FailMessage build_ok() { return FailMessage(OK_CODE, ""); }

  const Code& code() const { return code_; }
  const std::string& desc() const { return desc_; }
  bool ok() const { return code_ == OK_CODE; }

 private:
  Code code_;
  std::string desc_;
};

// The outcome of a whole flash job; its text form is the member's name.
enum class Result { success = 0, fail = 1 };

const char* to_string(Result result);

}  // namespace orvek::base
