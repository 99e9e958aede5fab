// A file override of the command line ("-config" pairs): flash `path` where the recipe names
// `filename`. Made by the job, applied by the flash steps.
#pragma once

#include <string>

namespace orvek::base {

// The path "None" leaves that image out.
struct FileOverride {
  std::string filename;
  std::string path;
};

}  // namespace orvek::base
