// The diagnostic log's records for unit tests: while one of these lives, every record the log
// keeps becomes one line of its text; the sink it replaced comes back when it goes.
#pragma once

#include <string>
#include <string_view>

#include "base/diaglog.h"

namespace orvek::testing {

class RecordingLog {
 public:
  RecordingLog()
      : previous_(base::set_diagnostic_sink([this](std::string_view text) {
          lines_ += text;
          lines_ += '\n';
        })) {}
  ~RecordingLog() { base::set_diagnostic_sink(std::move(previous_)); }
  RecordingLog(const RecordingLog&) = delete;
  RecordingLog& operator=(const RecordingLog&) = delete;

  // Every record kept so far, each followed by a line break.
  const std::string& lines() const { return lines_; }

 private:
  std::string lines_;
  base::DiagnosticSink previous_;
};

}  // namespace orvek::testing
