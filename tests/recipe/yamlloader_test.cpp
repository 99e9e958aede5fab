// Document structure: anchors, aliases, merges, document count, encoding and limits.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/exceptions.h"
#include "recipe/yamlloader.h"
#include "support/scratchdir.h"

namespace orvek::recipe {
namespace {

using N = YamlNode;

N t(const char* s) { return N::text(s); }

// Comparing the rendered text also pins key order and types, because a text that would read as
// another type is quoted: the text '1' against the integer 1.
struct Case {
  const char* name;
  std::string yaml;
  std::string expected_flow;  // the loaded document rendered by to_flow()
};

TEST(YamlLoader, StructureLoadsAsWritten) {
  // In the merge list, the result order follows from laying the later mapping down first: b gives
  // k: 2, q: 2, then a sets k to 1 in its old place and adds p, hence {k: 1, q: 2, p: 1}. A
  // repeated key works the same way, keeping its first position and taking its last value. Own
  // keys override merged ones wherever << stands in the mapping.
  const Case cases[] = {
      {"mapping keeps document order", "b: 1\na: 2\nc: [x, 'y z']\n", "{b: 1, a: 2, c: [x, 'y z']}"},
      {"empty text is no document", "", "null"},
      {"comments only is no document", "# nothing\n\n# here\n", "null"},
      {"bare document marker is a null root", "---\n", "null"},
      {"explicit end marker", "--- [1]\n...\n", "[1]"},
      {"byte order mark is skipped", "\xEF\xBB\xBFk: v\n", "{k: v}"},
      // The mark takes no column: the first line's key lines up with the next line's.
      {"byte order mark before several lines", "\xEF\xBB\xBFk: v\nw: [x]\n", "{k: v, w: [x]}"},
      {"alias copies the anchored node", "a: &x {p: 1}\nb: *x\n", "{a: {p: 1}, b: {p: 1}}"},
      {"scalar alias", "a: &s hello\nb: [*s, *s]\n", "{a: hello, b: [hello, hello]}"},
      {"anchor redefined: later wins", "a: &x 1\nb: &x 2\nc: *x\n", "{a: 1, b: 2, c: 2}"},
      {"merge puts merged keys first, own override",
       "base: &b {timeout: {seconds: 5}, retry: 1}\nstep: {<<: *b, retry: 3, args: x}\n",
       "{base: {timeout: {seconds: 5}, retry: 1}, step: {timeout: {seconds: 5}, retry: 3, args: x}}"},
      {"merge list: earlier mapping wins", "a: &a {k: 1, p: 1}\nb: &b {k: 2, q: 2}\nc: {<<: [*a, *b]}\n",
       "{a: {k: 1, p: 1}, b: {k: 2, q: 2}, c: {k: 1, q: 2, p: 1}}"},
      {"quoted << is an ordinary key", "m: {'<<': {a: 1}}\n", "{m: {'<<': {a: 1}}}"},
      {"repeated key: first position, last value", "a: 1\nb: 2\na: 3\n", "{a: 3, b: 2}"},
      {"integer and text keys differ", "1: a\n'1': b\n", "{1: a, '1': b}"},
      {"flow and block mix", "s:\n  - {k: [1, 2]}\n  - - 3\n", "{s: [{k: [1, 2]}, [3]]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_yaml_text(c.yaml).to_flow(), c.expected_flow);
  }
}

// Compares nodes instead of rendered text, so the kinds are checked directly: version has to be a
// floating-point node and the empty actions a sequence.
TEST(YamlLoader, MappingValuesAreTypedNodes) {
  N doc = load_yaml_text("version: 1.0\nsupport: [a]\nactions: []\n");
  EXPECT_EQ(doc, N::mapping({{t("version"), N::floating(1.0)},
                             {t("support"), N::sequence({t("a")})},
                             {t("actions"), N::sequence()}}));
}

// Only a piece of the reason is compared, so the rest of the wording is free to change.
struct ErrorCase {
  const char* name;
  std::string yaml;
  std::string reason_part;  // a piece of the YamlLoadError text
};

TEST(YamlLoader, BadDocumentsFailWithAReason) {
  // Byte positions count from 0: in "a: " followed by C3 28 the bad sequence starts at byte 3. The
  // inputs with NUL bytes pass an explicit length, since a plain literal would end at the first
  // NUL. The UTF-16 text is split into several literals because "\0" directly before "1" would be
  // read as one octal escape.
  const ErrorCase cases[] = {
      {"two documents", "a: 1\n---\nb: 2\n", "expected a single document"},
      {"two bare documents", "--- 1\n--- 2\n", "expected a single document"},
      {"syntax error names the line", "a: [1, 2\nb: 3\n", "line "},
      {"bad indentation", "a:\n  b: 1\n c: 2\n", "line 3"},
      {"undefined alias", "a: *nope\n", "alias *nope"},
      {"alias inside its own anchor", "a: &x [1, *x]\n", "alias *x"},
      {"sequence as a key", "? [1, 2]\n: v\n", "mapping keys must be scalars"},
      {"merge of a scalar", "m: {<<: 5}\n", "merge key"},
      {"merge of a list of scalars", "m: {<<: [1, 2]}\n", "merge key"},
      {"unsupported collection tag", "m: !!set {a, b}\n", "unsupported tag"},
      {"invalid UTF-8", "a: \xC3\x28\n", "invalid UTF-8 at byte 3"},
      {"overlong UTF-8", "a: \xC0\xAF\n", "invalid UTF-8"},
      {"UTF-16 surrogate in UTF-8", "a: \xED\xA0\x80\n", "invalid UTF-8"},
      {"truncated UTF-8 at the end", "a: \xE4\xB8", "invalid UTF-8 at byte 3"},
      {"NUL byte", std::string("a: b\0c\n", 7), "line 1"},
      {"control character", "a: \x01\n", "control characters"},
      {"UTF-16 text",
       std::string("\xFF\xFE"
                   "a\0:\0 \0"
                   "1\0",
                   10),
       "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      N doc = load_yaml_text(c.yaml);
      // Showing what was loaded helps to see how the text was understood. The call does not throw,
      // so control simply leaves the try block.
      ADD_FAILURE() << "loaded as " << doc.to_flow();
    } catch (const YamlLoadError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason_part), std::string::npos) << error.what();
    }
  }
}

// Nested aliases that would expand to 10^9 nodes from a few hundred bytes.
std::string alias_bomb(int levels) {
  // Level 0 holds ten scalars and each further level holds ten aliases of the one before, so level
  // n expands to 10^(n+1) scalars. With levels = 9 the last is a8, which stands for 10^9.
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level < levels; ++level) {
    std::string prev = "*a" + std::to_string(level - 1);
    yaml += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int k = 0; k < 10; ++k) yaml += (k ? ", " : "") + prev;
    yaml += "]\n";
  }
  return yaml;
}

// Each input is aimed at one limit. The 5 MiB of '#' form a single comment and would load as no
// document, so only the size can refuse them. The nested inputs must end in an error and not in an
// exhausted stack.
TEST(YamlLoader, HostileInputsStopAtTheLimits) {
  const ErrorCase cases[] = {
      {"alias bomb", alias_bomb(9), "nodes"},
      {"deep flow nesting", std::string(100000, '[') + std::string(100000, ']'), "nesting deeper"},
      {"deep block nesting",
       [] {
         std::string yaml;
         // Each line is indented one column more than the last, so every k becomes the value of
         // the k above it, 200 levels down.
         for (int d = 0; d < 200; ++d) yaml += std::string(static_cast<std::size_t>(d), ' ') + "k:\n";
         return yaml;
       }(),
       "nesting deeper"},
      {"alias deepens past the limit",
       [] {
         // Neither line has more than 40 brackets in a row. Depth has to be counted on the
         // expanded tree, where the 40 lists behind *d sit inside 30 others and make 70.
         std::string inner = std::string(40, '[') + std::string(40, ']');
         return "a: &d " + inner + "\nb: " + std::string(30, '[') + "*d" + std::string(30, ']') + "\n";
       }(),
       "nesting deeper"},
      {"over the byte limit", std::string(5 * 1024 * 1024, '#'), "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      N doc = load_yaml_text(c.yaml);
      // Prints the kind and not the content, because a document that slipped past the limits could
      // be enormous.
      ADD_FAILURE() << "loaded a document of kind " << N::kind_name(doc.kind());
    } catch (const YamlLoadError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason_part), std::string::npos) << error.what();
    }
  }
}

// The sequence counts as a node too: [1, 2, 3] is 4 nodes and fits in 5, while five scalars make
// 6.
TEST(YamlLoader, LimitsAreAdjustable) {
  YamlLimits tight;
  tight.max_nodes = 5;
  EXPECT_NO_THROW(load_yaml_text("[1, 2, 3]", tight));
  EXPECT_THROW(load_yaml_text("[1, 2, 3, 4, 5]", tight), YamlLoadError);
  // The node limit still holds, but [[[1]]] is only 4 nodes, so the depth alone refuses it. Depth
  // counts the lists and not the scalar inside, which is why [[1]] passes at 2.
  tight.max_depth = 2;
  EXPECT_NO_THROW(load_yaml_text("[[1]]", tight));
  EXPECT_THROW(load_yaml_text("[[[1]]]", tight), YamlLoadError);
}

// GoogleTest builds a new fixture object for each test, so every test has its own ScratchDir
// object.
class RecipeFile : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& bytes) { return scratch_.write("fastboot.yaml", bytes); }

  // Must stay declared before dir_: members are initialized in declaration order, and dir_ is
  // taken from scratch_.
  testing::ScratchDir scratch_;
  const std::filesystem::path dir_ = scratch_.path();
};

TEST_F(RecipeFile, LoadsTheDocument) {
  EXPECT_EQ(load_recipe_file(write("version: 1.0\n")).to_flow(), "{version: 1.0}");
}

// The file is never written here. A missing file has its own exception type but shares code 20004
// with a load error, so code that only sees the message can tell them apart by the detail alone.
TEST_F(RecipeFile, MissingFileIsNotFound) {
  const auto path = dir_ / "fastboot.yaml";
  try {
    load_recipe_file(path);
    ADD_FAILURE() << "no exception";
  } catch (const base::FastbootYamlNotFoundException& error) {
    EXPECT_EQ(error.message(),
              "\n【Code】 20004\n【Reason】The flashing file is illegal. Please check "
              "the flashing package\n【Detail】" +
                  path.string() + " not exist");
  }
}

// Syntax errors, a second document and bad encoding all end in the same message. It names the path
// and leaves out the parser's reason, which only the text loader's YamlLoadError carries.
TEST_F(RecipeFile, UnloadableFileIsALoadError) {
  const std::string cases[] = {"a: [\n", "x: 1\n---\ny: 2\n", "\xFF\xFE\x00", "k: \xC3\n"};
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    const auto path = write(bytes);
    try {
      load_recipe_file(path);
      ADD_FAILURE() << "no exception";
    } catch (const base::FastbootYamlLoadException& error) {
      EXPECT_EQ(error.message(),
                "\n【Code】 20004\n【Reason】The flashing file is illegal. Please "
                "check the flashing package\n【Detail】" +
                    path.string() + " load error!");
    }
  }
}

TEST_F(RecipeFile, LoadsPastAByteOrderMark) {
  EXPECT_EQ(load_recipe_file(write("\xEF\xBB\xBFversion: 1.0\nactions: []\n")).to_flow(),
            "{version: 1.0, actions: []}");
}

// Only a regular file is read: a pipe would wait for a writer and a device never end.
TEST_F(RecipeFile, AnythingButARegularFileIsALoadError) {
  const auto path = dir_ / "fastboot.yaml";
  struct InPlace {
    const char* name;
    // The function returns void because ASSERT_EQ leaves through a plain return. A failed
    // assertion therefore ends only this lambda and not the test around it.
    std::function<void()> make;
  } cases[] = {
      {"directory", [&] { std::filesystem::create_directory(path); }},
      {"link to a device", [&] { std::filesystem::create_symlink("/dev/zero", path); }},
      {"pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same path, and creating a directory, link or pipe fails if something is
    // already there. For the link, remove_all deletes the link itself and not its target.
    std::filesystem::remove_all(path);
    c.make();
    EXPECT_THROW(load_recipe_file(path), base::FastbootYamlLoadException);
  }
}

}  // namespace
}  // namespace orvek::recipe
