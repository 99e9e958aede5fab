// Reading scenario files (JSON) into device configurations.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/config.h"

namespace vusb {

// Returns the devices the scenario declares. Throws std::runtime_error naming the
// offending key on a malformed scenario.
std::vector<DeviceConfig> LoadScenario(const std::string& path);
std::vector<DeviceConfig> ParseScenario(const nlohmann::json& scenario);
DeviceConfig ParseDevice(const nlohmann::json& device);
Fault ParseFault(const nlohmann::json& fault);
Return ParseReturn(const nlohmann::json& described);

}  // namespace vusb
