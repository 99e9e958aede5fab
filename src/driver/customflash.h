// Single-command mode: one fastboot command against the device at the chosen port, its
// result printed as "res=<result>%%" so that a controlling program can cut it out of
// standard output.
#pragma once

#include <iostream>
#include <memory>
#include <string>

#include "driver/flashoptions.h"
#include "fastboot/devicesession.h"

namespace orvek::driver {

class FastbootCmdProxy {
 public:
  // Keeps the options; no I/O. `out` and `err` must outlive the proxy.
  explicit FastbootCmdProxy(FlashOptions options, std::ostream& out = std::cout, std::ostream& err = std::cerr);

  // Runs the command. On success writes "res=", the result and "%%" to `out`; on any
  // failure writes "execute cmd error: " and its text to `err`, after a line of advice when
  // the failure's cause has a remedy (failurehint.h). Neither ends with a line break. Never
  // throws: the caller exits with status 0 either way.
  void execute();

 private:
  // Makes the device session on the options (the simulated one under "--simulate"); it
  // connects on its first operation.
  void _init_fastboot();
  // Parses the command text and runs the one operation. Throws std::runtime_error
  // ("cmd error", "unknown command  <text>") or the session's failure.
  fastboot::OperationResult try_execute();
  // Prints each reported fraction on a line of its own.
  fastboot::ProgressCallback progress_printer();

  FlashOptions _opt;
  std::ostream& out_;
  std::ostream& err_;
  std::unique_ptr<fastboot::DeviceSession> _fastboot_act;
};

// The text after "res=": the text itself, the bytes as a byte literal, or "None".
std::string result_text(const fastboot::OperationResult& result);

}  // namespace orvek::driver
