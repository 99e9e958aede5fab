/*
 * Builds each coded error's text once, at construction, so what() and message() read the same.
 */
#include "base/exceptions.h"

namespace orvek::base {

std::string format_code_message(const Code& code, const std::string& detail) {
  return "\n【Code】 " + std::to_string(code.code) + "\n【Reason】" + code.msg_tip + "\n【Detail】" + detail;
}

// The base is initialised first, so what() already holds the composed text here.
CodedException::CodedException(const Code& code, const std::string& detail)
    : BaseException(format_code_message(code, detail)), code_(code), message_(what()), detail_(detail) {}

}  // namespace orvek::base
