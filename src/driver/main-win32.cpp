// Entry point on Windows: the wide command line, as UTF-8, handed over to the driver.
#include <string>
#include <vector>

#include "base/widepath.h"
#include "driver/entry.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(orvek::base::utf8_of(argv[i]));
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return orvek::driver::main_entry(argc, pointers.data());
}
