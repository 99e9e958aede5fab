// Loads and checks arbitrary bytes as a recipe. Whatever the bytes, the only acceptable
// outcomes are a document that passes, a load failure or a check failure; anything else
// (another exception, a crash, a leak, a hang, runaway memory) is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/exceptions.h"
#include "recipe/schemas.h"
#include "recipe/yamlloader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvek;
  try {
    const recipe::YamlNode doc = recipe::load_yaml_text(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)doc.to_flow();
    recipe::validate_yaml_data(doc);
  } catch (const recipe::YamlLoadError&) {
  } catch (const base::FastbootYamlCheckException&) {
  }
  return 0;
}
