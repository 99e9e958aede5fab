#include "base/pathrules.h"

namespace orvek::base {

const PathStyle NATIVE_PATH_STYLE = PathStyle::posix;

}  // namespace orvek::base
