#include <cstdlib>
#include <filesystem>

#include "base/processsetup.h"

namespace orvek::base {

void use_binary_standard_streams() {}

std::string program_name(const char* argv0, const char* fallback) {
  if (argv0 == nullptr || *argv0 == '\0') return fallback;
  return std::filesystem::path(argv0).filename().string();
}

int run_fixed_command(const char* command) { return std::system(command); }

}  // namespace orvek::base
