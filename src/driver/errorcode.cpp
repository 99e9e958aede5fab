/*
 * Words a result: "success" for success, "fail" for anything else.
 */
#include "driver/errorcode.h"

namespace orvek::driver {

const char* to_string(Result result) {
  return result == Result::success ? "success" : "fail";
}

}  // namespace orvek::driver
