// "--check": whether a flash package can run, found out without a device. Reads the recipe
// and builds its steps as a job does, then checks every file a step names (present, a
// regular file, readable; an Android sparse image chunk by chunk), every partition table a
// multi_flash step can pick, the "-config" pairs, the patterns and the skip conditions.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvek::driver {

struct PackageCheckOptions {
  std::string flash_dir;
  std::optional<std::vector<std::string>> config;  // "-config" pairs, as given
  std::optional<std::vector<std::string>> part;    // "-part" tables
};

// Prints one line per problem on `out`, each naming where it is ("fastboot.yaml", "-config",
// "step 3 (flash boot_a)"), then one summary line. Returns true when the package can run.
bool check_package(const PackageCheckOptions& options, std::ostream& out);

}  // namespace orvek::driver
