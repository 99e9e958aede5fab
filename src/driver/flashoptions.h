// The options of one job, built once by the entry point and handed to the chosen mode.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/fileoverride.h"
#include "base/portpath.h"

namespace orvek::driver {

struct FlashOptions {
  std::string flashFilePath;
  std::string flashUUid;
  std::optional<std::vector<std::string>> flashConfig;  // raw "-config" texts, in pairs
  std::optional<std::string> tcpAddress;
  std::optional<std::string> flashSerial;
  base::PortPath flashPortPath;
  std::optional<std::vector<std::string>> flashPartitionFiles;
  bool rebootAfter = false;
  std::optional<std::string> cmd;
  // "--console": console lines on standard output; no feedback server is tried.
  bool console = false;
  // Filled from flashConfig by the flash job before the actions are built.
  std::vector<base::FileOverride> fileOverrides;
};

}  // namespace orvek::driver
