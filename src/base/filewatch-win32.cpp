#include "base/filewatch.h"

namespace orvek::base {

WriteWatch WriteWatch::of(int) { return {}; }

bool WriteWatch::written_since_last_look() const { return false; }

}  // namespace orvek::base
