/*
 * Builds small package directories, runs dump_flash_file on them and compares the text it writes;
 * to_json_text is checked on its own first. The fixture writes a fastboot.yaml whose multi_flash
 * step may name a table through relate_dts, and the table file beside it supplies the records.
 * Tests rewrite these files between dumps, so each dump reflects the directory as it stands at
 * that moment. The result is a document of records, "None" when no table is named, or "error",
 * which follows a coded message when the directory or the recipe cannot be used.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/exceptions.h"
#include "driver/dump.h"
#include "driver/flashserver.h"
#include "driver/jsontext.h"
#include "support/scratchdir.h"

namespace orvek::driver {
namespace {

TEST(JsonText, SeparatorsAndEscapes) {
  const recipe::Json value =
      recipe::Json::parse(R"({"a": [1, 2.5, true, null, "x"], "中文": "\u00e9\"\\\n\u0001", "emoji": "😀", "o": {}})");
  // Members keep their input order. The emoji, U+1F600, does not fit in 16 bits, so it is written
  // as the surrogate pair d83d, de00.
  EXPECT_EQ(to_json_text(value), R"({"a": [1, 2.5, true, null, "x"], "\u4e2d\u6587": "\u00e9\"\\\n\u0001", )"
                                 R"("emoji": "\ud83d\ude00", "o": {}})");
}

class DumpTest : public ::testing::Test {
 public:
  void write(const std::string& name, const std::string& text) { scratch_.write(name, text); }
  // The argument is appended to the multi_flash mapping as it is, so it needs that mapping's
  // six-space indent and its own line end. Empty text leaves the step without a table.
  void recipe_with_table(const std::string& relate_dts_line) {
    write("fastboot.yaml",
          "version: 1.0\nsupport: [x]\nactions:\n"
          "  - getvar: {args: v, timeout: {seconds: 5}}\n"
          "  - multi_flash:\n      relate_partition: ['a.json']\n      timeout: {seconds: 5}\n" +
              relate_dts_line);
  }
  std::string dump() {
    std::ostringstream out;
    dump_flash_file(dir_.string(), out);
    return out.str();
  }

  testing::ScratchDir scratch_;
  // Initialized from scratch_, so it must stay declared after it: members are set up in
  // declaration order.
  const std::filesystem::path dir_ = scratch_.path();
};

TEST_F(DumpTest, PrintsTheUsableRecordsOfTheTable) {
  recipe_with_table("      relate_dts: dts.json\n");
  // A record is printed when both its partition and its filename count as filled. Partition 1
  // passes, while null, false, 0 and "" drop the record. Filename is stricter: 0 or "" drops the
  // record, but true or 5 turns the whole dump into "error". An entry that is not an object, like
  // "C", is skipped.
  struct Case {
    const char* name;
    std::string table;
    std::string expected;
  } cases[] = {
      {"the three-member example",
       R"({"A": {"partition": "p1", "filename": "f1"}, "B": {"partition": "p2", "filename": ""}, "C": "text"})",
       R"({"data": [{"name": "A", "partition": "p1", "filename": "f1"}]})"},
      {"name member replaces in first place, others carried",
       R"({"A": {"size": 3, "name": "real", "partition": "p", "filename": "f"}})",
       R"({"data": [{"name": "real", "size": 3, "partition": "p", "filename": "f"}]})"},
      {"partition null, false, 0 or empty drops",
       R"({"a": {"partition": null, "filename": "f"}, "b": {"partition": false, "filename": "f"},)"
       R"( "c": {"partition": 0, "filename": "f"}, "d": {"partition": "", "filename": "f"},)"
       R"( "e": {"partition": 1, "filename": "f"}, "g": {"filename": "f"}})",
       R"({"data": [{"name": "e", "partition": 1, "filename": "f"}]})"},
      {"Chinese and emoji names escaped", R"({"系统": {"partition": "😀", "filename": "boot.img"}})",
       R"({"data": [{"name": "\u7cfb\u7edf", "partition": "\ud83d\ude00", "filename": "boot.img"}]})"},
      {"empty table", "{}", R"({"data": []})"},
      {"top level array", "[1]", "error"},
      {"not JSON", "{", "error"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "error"},
      {"filename true", R"({"a": {"partition": "p", "filename": true}})", "error"},
      {"filename number", R"({"a": {"partition": "p", "filename": 5}})", "error"},
      {"filename 0 drops", R"({"a": {"partition": "p", "filename": 0}})", R"({"data": []})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the table of the previous row; the recipe that names it stays the same.
    write("dts.json", c.table);
    EXPECT_EQ(dump(), c.expected);
  }
}

TEST_F(DumpTest, PackageProblems) {
  // The steps below build the package up bit by bit, from no directory to a recipe naming a table
  // that does not exist, so their order matters.
  std::filesystem::remove_all(dir_);
  EXPECT_EQ(dump(),
            base::format_code_message(base::FLASH_FILE_DIR_NOT_EXIST_ERROR, dir_.string() + " not exist") + "\nerror");
  std::filesystem::create_directories(dir_);
  EXPECT_EQ(dump(), base::format_code_message(base::FASTBOOT_YAML_LOAD_ERROR,
                                              (dir_ / "fastboot.yaml").string() + " not exist") +
                        "\nerror");
  write("fastboot.yaml", "version: 1\nsupport: []\nactions: []\n");
  const std::string out = dump();
  // rfind with position 0 tests for a prefix. Just the code line and the closing "error" are
  // pinned here, not the message between them.
  EXPECT_EQ(out.rfind("\n【Code】 20003\n", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 6), "\nerror");

  // Differs from the refused recipe above only in 1.0 instead of 1; with no actions there is no
  // table to print.
  write("fastboot.yaml", "version: 1.0\nsupport: []\nactions: []\n");
  EXPECT_EQ(dump(), "None");
  recipe_with_table("");
  EXPECT_EQ(dump(), "None");
  recipe_with_table("      relate_dts: missing.json\n");
  // A missing table gives the bare word, without the coded message that a missing recipe gets.
  EXPECT_EQ(dump(), "error");
}

TEST_F(DumpTest, LaterMultiFlashStepWins) {
  write("fastboot.yaml",
        "version: 1.0\nsupport: [x]\nactions:\n"
        "  - multi_flash: {relate_partition: [], timeout: {seconds: 5}, relate_dts: one.json}\n"
        "  - multi_flash: {relate_partition: [], timeout: {seconds: 5}, relate_dts: two.json}\n"
        "  - multi_flash: {relate_partition: [], timeout: {seconds: 5}}\n");
  write("one.json", R"({"a": {"partition": "p", "filename": "one"}})");
  write("two.json", R"({"a": {"partition": "p", "filename": "two"}})");
  // The second table replaces the first instead of adding to it, and the third step, which names
  // none, does not clear it.
  EXPECT_EQ(dump(), R"({"data": [{"name": "a", "partition": "p", "filename": "two"}]})");
}

}  // namespace
}  // namespace orvek::driver
