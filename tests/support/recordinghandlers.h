// Handlers for unit tests: every report becomes one line of text, in order.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "recipe/handlers.h"

namespace orvek::testing {

class RecordingHandlers : public recipe::ActionHandlers {
 public:
  std::vector<std::string> reports;

  void info_cb(const std::string& text) override { reports.push_back("info " + text); }
  void progress_cb(double fraction, const std::string& id) override {
    std::ostringstream s;
    s << "progress " << fraction << " " << id;
    reports.push_back(s.str());
  }
};

}  // namespace orvek::testing
