// Every file of the recipe corpus (also the fuzzer's seeds) states on its first line what
// loading and checking it must give: "# expect: ok", "# expect: load" (the 20004 failure) or
// "# expect: check <detail>" (the 20003 failure with that detail).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/exceptions.h"
#include "recipe/schemas.h"
#include "recipe/yamlloader.h"

namespace orvek::recipe {
namespace {

namespace fs = std::filesystem;

// ctest names the source tree; __FILE__ may be relative when a compiler cache rewrites paths.
fs::path corpus_dir() {
  const char* source_dir = std::getenv("ORVEK_SOURCE_DIR");
  if (source_dir != nullptr) return fs::path(source_dir) / "tests" / "recipe" / "corpus";
  return fs::path(__FILE__).parent_path() / "corpus";
}

std::string outcome_of(const fs::path& file) {
  try {
    validate_yaml_data(load_recipe_file(file));
    return "ok";
  } catch (const base::FastbootYamlLoadException&) {
    return "load";
  } catch (const base::FastbootYamlCheckException& error) {
    const std::string message = error.message();
    return "check " + message.substr(message.find("【Detail】") + std::string("【Detail】").size());
  }
}

TEST(RecipeCorpus, EveryFileGivesItsStatedOutcome) {
  std::set<std::string> kinds;
  for (const auto& entry : fs::directory_iterator(corpus_dir())) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::string first_line;
    std::getline(in, first_line);
    const std::string prefix = "# expect: ";
    ASSERT_EQ(first_line.rfind(prefix, 0), 0u) << "no expectation line";
    const std::string expected = first_line.substr(prefix.size());
    EXPECT_EQ(outcome_of(entry.path()), expected);
    kinds.insert(expected.substr(0, expected.find(' ')));
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"ok", "load", "check"}));
}

}  // namespace
}  // namespace orvek::recipe
