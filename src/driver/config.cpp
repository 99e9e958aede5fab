#include "driver/config.h"

namespace orvek::driver {

Settings settings;

}  // namespace orvek::driver
