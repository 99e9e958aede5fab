// What an action reports through while it runs. The job's reporting sink implements it; unit
// tests use a recording one.
#pragma once

#include <string>

namespace orvek::recipe {

class ActionHandlers {
 public:
  virtual ~ActionHandlers() = default;
  // One log line.
  virtual void info_cb(const std::string& text) = 0;
  // The action `id` has done `fraction` (0 to 1) of its work.
  virtual void progress_cb(double fraction, const std::string& id) = 0;
};

}  // namespace orvek::recipe
