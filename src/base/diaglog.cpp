#include "base/diaglog.h"

#include <mutex>

namespace orvek::base {

namespace {

// One lock for the sink and every write through it, so that records of different threads
// never interleave and a sink is never replaced under a write.
struct Log {
  std::mutex lock;
  DiagnosticSink sink;
};

Log& TheLog() {
  static Log log;
  return log;
}

}  // namespace

DiagnosticSink set_diagnostic_sink(DiagnosticSink sink) {
  Log& log = TheLog();
  const std::lock_guard guard(log.lock);
  std::swap(log.sink, sink);
  return sink;
}

void DiagnosticChannel::Write(LogLevel level, std::string_view text) const {
  if (level < LogLevel::Warning) return;
  Log& log = TheLog();
  const std::lock_guard guard(log.lock);
  if (!log.sink) return;
  try {
    log.sink(text);
  } catch (...) {
    // The log is where failures are told; there is nowhere left to tell this one.
  }
}

}  // namespace orvek::base
