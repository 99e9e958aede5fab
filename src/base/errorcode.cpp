/*
 * Names a job's outcome; a value other than success gives "fail".
 */
#include "base/errorcode.h"

namespace orvek::base {

const char* to_string(Result result) { return result == Result::success ? "success" : "fail"; }

}  // namespace orvek::base
