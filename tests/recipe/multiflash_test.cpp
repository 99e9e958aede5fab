/*
 * Checks how a MultiFlash step turns partition tables, which are JSON files in the flash
 * directory, into a list of flash actions. The free functions come first: filling placeholders,
 * reading a size with its smaller fallbacks, and reading a compress level. The fixture then drives
 * whole steps: a table is either matched from patterns filled with stored variables, or named
 * outright in part_config, and its entries become actions that carry the settings of the step. The
 * variables live in the shared store temp, which must be cleared between tests, while log lines
 * gather in the recording handlers and are compared in order.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/exceptions.h"
#include "recipe/actions.h"
#include "recipe/multiflash.h"
#include "recipe/tempvar.h"
#include "support/recordinghandlers.h"
#include "support/scratchdir.h"

namespace orvek::recipe {
namespace {

using testing::RecordingHandlers;
using Strings = std::vector<std::string>;

// One value fills each placeholder of a pattern, whatever the names are. An unclosed brace stays
// as it is, and so does a brace pair with a line break inside, while a later placeholder in the
// same pattern is still filled.
TEST(Placeholder, FindAndFill) {
  struct Case {
    const char* pattern;
    const char* value;
    const char* filled;
  } cases[] = {
      {"part_{size}.json", "64M", "part_64M.json"},
      {"{a}/p_{b}.json", "8M", "8M/p_8M.json"},
      {"none.json", "8M", "none.json"},
      {"empty{}x}.json", "V", "emptyV.json"},  // the name runs to the nearest "}" after one char
      {"open{size.json", "V", "open{size.json"},
      {"x{a\nb}y{c}", "V", "x{a\nb}yV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(fill_placeholders(c.pattern, c.value), c.filled);
  }
  // The name needs at least one character, so the "}" right after "{" is taken as part of the
  // name, and no closing brace is left.
  EXPECT_FALSE(find_placeholder("p_{}.json").has_value());
  // The pair holds the positions of the two braces: "{" at index 2 and "}" at index 7.
  EXPECT_EQ(find_placeholder("p_{size}.json"), std::make_pair(std::size_t{2}, std::size_t{7}));
}

// A number without M counts in units of 1024 M, so "6" gives 6144. The candidates are powers of
// two, largest first, in two bands: from 64 up, they go down to 64 (100 gives only 64); up to 32,
// they go down to 2 (7 gives 4, 2). Sizes between the bands, such as 33 and 48, get none, and
// neither does 1.
TEST(SizeFallback, SizesAndCandidates) {
  struct Case {
    const char* value;
    std::int64_t size;
    std::vector<std::int64_t> candidates;
  } cases[] = {
      {"16M", 16, {16, 8, 4, 2}},
      {"100M", 100, {64}},
      {"48M", 48, {}},
      {"32M", 32, {32, 16, 8, 4, 2}},
      {"33M", 33, {}},
      {"6", 6144, {4096, 2048, 1024, 512, 256, 128, 64}},
      {"2048M", 2048, {2048, 1024, 512, 256, 128, 64}},
      {" 1 M ", 1, {}},
      {"3M", 3, {2}},
      {"+7M", 7, {4, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(size_from_value(c.value, "v"), c.size);
    EXPECT_EQ(fallback_sizes(c.size), c.candidates);
  }
  // Two refusals are told apart: text that is no whole number, and a whole number that is not
  // above zero. "-8" parses, so it gets the second message. The detail names the variable through
  // the second argument, v.
  struct Bad {
    const char* value;
    const char* detail;
  } bad[] = {
      {"abc", "the value 'abc' of temp.v is not a size (a whole number, optionally with M)"},
      {"1.5M", "the value '1.5M' of temp.v is not a size (a whole number, optionally with M)"},
      {"", "the value '' of temp.v is not a size (a whole number, optionally with M)"},
      {"0M", "the value '0M' of temp.v is not a size above zero"},
      {"-8", "the value '-8' of temp.v is not a size above zero"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.value);
    try {
      size_from_value(b.value, "v");
      ADD_FAILURE() << "accepted";
    } catch (const base::FlashNotMatchError& e) {
      EXPECT_EQ(e.message(), base::format_code_message(base::FLASH_MATCH_FLASH_ERROR, b.detail));
    }
  }
}

TEST(Compress, GzipLevels) {
  EXPECT_EQ(parse_compress(Json("gzip-0")), 0);
  EXPECT_EQ(parse_compress(Json("gzip-9")), 9);
  // White space and a plus sign around the digits are accepted, as they are for sizes.
  EXPECT_EQ(parse_compress(Json("gzip- 2 ")), 2);
  EXPECT_EQ(parse_compress(Json("gzip-+3")), 3);
  // The prefix is case-sensitive and exactly one dash may follow it. The last entry does not fit a
  // 32-bit integer and must end in the same refusal, not in an overflow or a conversion exception.
  for (const char* bad : {"gzip", "zip-5", "gzip-5-1", "gzip-x", "gzip-", "GZIP-1", "gzip-99999999999"}) {
    SCOPED_TRACE(bad);
    try {
      parse_compress(Json(bad));
      ADD_FAILURE() << "accepted";
    } catch (const base::CompressNotMatchError& e) {
      EXPECT_EQ(e.message(), base::format_code_message(base::COMPRESS_NOT_VALIDATA_ERROR,
                                                       "The compress defined in the partition table is illegal"));
    }
  }
  // A JSON value that is not a text is refused with the same exception type.
  EXPECT_THROW(parse_compress(Json(5)), base::CompressNotMatchError);
}

// Builds steps over a scratch directory. GoogleTest makes a new fixture object for each test, so
// directory and handlers start empty.
class MultiFlashTest : public ::testing::Test {
 protected:
  // temp outlives the fixture, so values stored by an earlier test would otherwise fill
  // placeholders in this one.
  void SetUp() override { temp.clear(); }

  void write(const std::string& name, const std::string& text) { scratch_.write(name, text); }

  // Sets fields to recognisable values so that a test can see which ones reach the generated
  // actions; `set` is filled only to prove that it does not. The default part_config is an empty
  // list, which leaves the choice of table to the patterns, just as std::nullopt does.
  MultiFlash make(Strings patterns, std::optional<Strings> part_config = Strings{}) {
    CommonFields f;
    f.id = "mf";
    f.timeout = Minutes{600};
    f.flash_dir = dir_.string();
    f.retry = 3;
    f.skip_fail = true;
    f.skip_when = "temp.never";
    f.set = "not_handed_on";
    f.part_config = std::move(part_config);
    return MultiFlash(f, std::move(patterns));
  }

  // Renders each action as partition:file:level, with "-" for no compression level, which keeps it
  // distinct from level 0. The cast to a reference throws std::bad_cast on another kind of action,
  // and that fails the test.
  static Strings flash_summaries(const ActionList& actions) {
    Strings out;
    for (const auto& a : actions) {
      const auto& f = dynamic_cast<const FLashAction&>(*a);
      out.push_back(f.partition() + ":" + f.file() + ":" + (f.gzip_level() ? std::to_string(*f.gzip_level()) : "-"));
    }
    return out;
  }

  testing::ScratchDir scratch_;
  // Initialised from scratch_, so it must stay declared after it: members are initialised in order
  // of declaration.
  const std::filesystem::path dir_ = scratch_.path();
  RecordingHandlers handlers_;
};

// The stored value is first tried as it stands, and a miss there is not logged. Then its size
// gives the fallback names, always written with M. For 16M, p_16M.json is missing, so the fallback
// logs p_16M.json and p_8M.json and stops at the second; p_2M.json is not tried. With " 8M" the
// direct name "p_ 8M.json" is missing, but the size 8 leads to p_8M.json.
TEST_F(MultiFlashTest, MatchingLogsAndResults) {
  // Matching depends on which files exist, so a table without entries will do.
  const std::string table = R"({"partitions": []})";
  struct Case {
    const char* name;
    // Files present in the directory before matching. The 48M case supplies p_32M.json to show
    // that a smaller table is not taken for a size without candidates.
    Strings files;
    Strings patterns;
    std::vector<std::pair<std::string, std::string>> vars;
    // Names expected back. A value containing NULL or a variable not stored skips just that
    // pattern, but one pattern without a placeholder empties the whole result, even after another
    // has matched and been logged.
    Strings matches;
    Strings logs;
    // clang-format off
  } cases[] = {
      {"direct name", {"p_64M.json"}, {"p_{size}.json"}, {{"size", "64M"}}, {"p_64M.json"},
       {"info Match the original partition table: p_64M.json"}},
      {"fallback finds 8M", {"p_8M.json", "p_2M.json"}, {"p_{size}.json"}, {{"size", "16M"}}, {"p_8M.json"},
       {"info Start matching partition table: p_16M.json", "info Start matching partition table: p_8M.json",
        "info Partition table matching successful: p_8M.json"}},
      {"fallback finds nothing", {}, {"p_{size}.json"}, {{"size", "100M"}}, {},
       {"info Start matching partition table: p_64M.json"}},
      {"48M tries nothing", {"p_32M.json"}, {"p_{size}.json"}, {{"size", "48M"}}, {}, {}},
      {"bare number in G", {"p_1024M.json"}, {"p_{size}.json"}, {{"size", "2"}}, {"p_1024M.json"},
       {"info Start matching partition table: p_2048M.json", "info Start matching partition table: p_1024M.json",
        "info Partition table matching successful: p_1024M.json"}},
      {"NULL and unset pass over", {"q_1.json"}, {"p_{size}.json", "p_{unset}.json", "q_{one}.json"},
       {{"size", "xNULLx"}, {"one", "1"}}, {"q_1.json"}, {"info Match the original partition table: q_1.json"}},
      {"two placeholders take the first's value", {"a_8M_8M.json"}, {"a_{x}_{y}.json"}, {{"x", "8M"}, {"y", "1M"}},
       {"a_8M_8M.json"}, {"info Match the original partition table: a_8M_8M.json"}},
      {"same table twice logs once", {"p_8M.json"}, {"p_{a}.json", "p_{b}.json"}, {{"a", "8M"}, {"b", "8M"}},
       {"p_8M.json"}, {"info Match the original partition table: p_8M.json"}},
      {"pattern without placeholder voids all", {"p_8M.json", "fixed.json"}, {"p_{a}.json", "fixed.json"},
       {{"a", "8M"}}, {}, {"info Match the original partition table: p_8M.json"}},
      {"direct try keeps white space", {"p_8M.json"}, {"p_{a}.json"}, {{"a", " 8M"}}, {"p_8M.json"},
       {"info Start matching partition table: p_8M.json", "info Partition table matching successful: p_8M.json"}},
      {"no patterns", {}, {}, {}, {}, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so variables, log lines and files are reset by hand. A
    // p_8M.json left behind by one case could match in the next.
    temp.clear();
    handlers_.reports.clear();
    for (const auto& f : std::filesystem::directory_iterator(dir_)) std::filesystem::remove(f);
    for (const auto& f : c.files) write(f, table);
    for (const auto& [k, v] : c.vars) temp.set(k, v);
    MultiFlash mf = make(c.patterns);
    EXPECT_EQ(mf._check_partition(handlers_), c.matches);
    EXPECT_EQ(handlers_.reports, c.logs);
  }
}

// Unlike a missing variable or a NULL text, which only skip the pattern, a boolean stops the
// matching with an error.
TEST_F(MultiFlashTest, BooleanPlaceholderValueIsAnError) {
  temp.set("size", true);
  MultiFlash mf = make({"p_{size}.json"});
  try {
    mf._check_partition(handlers_);
    ADD_FAILURE() << "matched";
  } catch (const base::FlashNotMatchError& e) {
    EXPECT_EQ(e.message(),
              base::format_code_message(base::FLASH_MATCH_FLASH_ERROR,
                                        "temp.size of the pattern p_{size}.json holds a boolean, not a size text"));
  }
}

TEST_F(MultiFlashTest, NoMatchFailsWithLogLines) {
  temp.set("size", std::string("NULL"));
  MultiFlash mf = make({"p_{size}.json", "q_{size}.json"});
  try {
    // The calls that pass true match the patterns; those that pass false read the tables named in
    // part_config.
    mf.build_multi_flash(handlers_, true);
    ADD_FAILURE() << "built";
  } catch (const base::FlashNotMatchError& e) {
    EXPECT_EQ(e.message(), base::format_code_message(base::FLASH_MATCH_FLASH_ERROR, "partition table is null"));
  }
  // The log lines are written before the exception leaves, so they can still be checked here. The
  // space at the end of the second line is part of the expected text.
  EXPECT_EQ(handlers_.reports, (Strings{"info match partition table: ['p_{size}.json', 'q_{size}.json']",
                                        "info not match any partition "}));
}

TEST_F(MultiFlashTest, ConvertsTablesIntoFlashActions) {
  // An empty format adds no action for the table itself, so only boot comes out.
  write("empty_format.json", R"({"format": "", "partitions": [{"name": "boot", "image": "boot.img"}]})");
  MultiFlash plain = make({}, Strings{"empty_format.json"});
  write("boot.img", "data");
  EXPECT_EQ(flash_summaries(plain.build_multi_flash(handlers_, false)), Strings{"boot:boot.img:-"});
  // Drops the lines of the first build, since the comparison below expects those of the second
  // alone.
  handlers_.reports.clear();

  // The format gpt puts an action in front that flashes the table file itself to the partition
  // gpt. Entries with an empty name, an empty image or no image key give no action, and unknown
  // keys are ignored. The entry without an image is dropped before its compress value is read, so
  // "bad" raises nothing.
  write("p_64M.json", R"({"format": "gpt", "other": 1, "partitions": [
      {"name": "boot", "image": "boot.img", "compress": "gzip-2"},
      {"name": "system", "image": "system.img"},
      {"name": "", "image": "skipped.img"},
      {"name": "misc", "image": ""},
      {"name": "noimage", "compress": "bad"},
      {"name": "vendor", "image": "vendor.img", "compress": "gzip-0", "x": true}]})");
  // skipped.img is left out on purpose: an entry that gives no action must not require its file.
  for (const char* img : {"boot.img", "system.img", "vendor.img"}) write(img, "data");
  temp.set("size", std::string("64M"));
  MultiFlash mf = make({"p_{size}.json"});
  ActionList actions = mf.build_multi_flash(handlers_, true);
  // The actions keep the order of the table entries.
  EXPECT_EQ(flash_summaries(actions),
            (Strings{"gpt:p_64M.json:-", "boot:boot.img:2", "system:system.img:-", "vendor:vendor.img:0"}));
  EXPECT_EQ(handlers_.reports, (Strings{"info match partition table: ['p_{size}.json']",
                                        "info Match the original partition table: p_64M.json",
                                        "info partition match result: p_64M.json"}));
  // Generated steps inherit the step's limit, retry, skip settings and directory, but not `set`.
  std::set<std::string> ids;
  for (const auto& a : actions) {
    const CommonFields& f = a->fields();
    EXPECT_EQ(seconds_of(f.timeout), 600);
    // The alternative held by the timeout is checked apart from its value, because seconds_of
    // gives 600 for Minutes{600} and the number alone would not show that the type was kept.
    EXPECT_TRUE(std::holds_alternative<Minutes>(f.timeout));
    EXPECT_EQ(f.retry, 3);
    EXPECT_TRUE(f.skip_fail);
    EXPECT_EQ(f.skip_when, "temp.never");
    EXPECT_EQ(f.flash_dir, dir_.string());
    EXPECT_FALSE(f.set.has_value());
    // 36 characters is the length of a UUID in text form; the id of the step, "mf", is not reused.
    EXPECT_EQ(f.id.size(), 36u);
    ids.insert(f.id);
  }
  // Equal counts mean that no id occurs twice.
  EXPECT_EQ(ids.size(), actions.size());
}

// Each table fails for one reason, and the details name the table and the entry index where an
// entry is malformed. compress is read before an empty name drops the entry, so a bad value there
// is still an error. A list at the top level is reported like a missing partitions field.
TEST_F(MultiFlashTest, ConversionErrors) {
  // Present so that only the entry naming gone.img can fail for a lost file.
  write("a.img", "x");
  struct Case {
    const char* name;
    std::string text;  // table contents; "<missing>" writes no file
    std::string detail;
    int code;
  } cases[] = {
      {"no partitions", R"({"format": ""})", "t.json Undefined partitions field", 20012},
      {"top level list", R"([1])", "t.json Undefined partitions field", 20012},
      {"bad compress", R"({"partitions": [{"name": "a", "image": "a.img", "compress": "gzip-5-1"}]})",
       "The compress defined in the partition table is illegal", 20015},
      {"bad compress, empty name", R"({"partitions": [{"name": "", "image": "a.img", "compress": "zip-5"}]})",
       "The compress defined in the partition table is illegal", 20015},
      {"compress not a text", R"({"partitions": [{"name": "a", "image": "a.img", "compress": 5}]})",
       "The compress defined in the partition table is not a text: 5", 20015},
      {"missing image", R"({"partitions": [{"name": "a", "image": "gone.img"}]})", "flash file gone.img lost!", 20008},
      {"entry not an object", R"({"partitions": ["a"]})", "t.json partitions[0] is not an object", 20012},
      {"name not a text", R"({"partitions": [{"name": 7, "image": "a.img"}]})",
       "t.json partitions[0]: \"name\" is not a text", 20012},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("t.json", c.text);
    MultiFlash mf = make({}, Strings{"t.json"});
    try {
      mf.build_multi_flash(handlers_, false);
      ADD_FAILURE() << "converted";
    } catch (const base::CodedException& e) {
      // Checked on its own because the expected message below is built from the code of the
      // exception itself and would agree with a wrong one.
      EXPECT_EQ(e.code().code, c.code);
      EXPECT_EQ(e.message(), base::format_code_message(e.code(), c.detail));
    }
  }
}

TEST_F(MultiFlashTest, UnreadableTablesAreIllegal) {
  write("bom.json", "\xEF\xBB\xBF{\"partitions\": []}");
  write("broken.json", "{\"partitions\": [");
  // E9 opens a three-byte UTF-8 sequence, but a quote follows, so the text is not valid UTF-8.
  write("latin1.json", "{\"partitions\": [], \"x\": \"\xE9\"}");
  // Read whole before parsing: a device or a pipe would grow memory without end or wait.
  std::filesystem::create_symlink("/dev/zero", dir_ / "zero.json");
  // No writer ever opens this pipe, so a blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.json").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "dir.json");
  // The padding alone reaches the limit and the JSON around it goes past it. The text is valid
  // JSON, so size is the only ground for refusal.
  write("large.json", R"({"partitions": [], "pad": ")" + std::string(PARTITION_TABLE_MAX_BYTES, ' ') + "\"}");
  // Balanced brackets, 100 000 deep: valid JSON that would exhaust the stack of a reader recursing
  // once per level.
  write("deep.json", std::string(100'000, '[') + std::string(100'000, ']'));
  struct Case {
    const char* file;
    const char* reason;  // after "<path>: "; nullptr: the JSON reader's own text
  } cases[] = {
      {"bom.json", "unexpected UTF-8 byte-order mark before the JSON text"},
      {"broken.json", nullptr},
      {"latin1.json", nullptr},
      {"missing.json", "No such file or directory"},
      {"zero.json", "not a regular file"},
      {"pipe.json", "not a regular file"},
      {"dir.json", "not a regular file"},
      {"large.json", "larger than 4194304 bytes"},
      {"deep.json", "nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    MultiFlash mf = make({}, Strings{c.file});
    // Messages name the full path, not just the file name from part_config.
    const std::string prefix = (dir_ / c.file).string() + ": ";
    try {
      mf.build_multi_flash(handlers_, false);
      ADD_FAILURE() << "converted";
    } catch (const base::PartitionFileIllegalError& e) {
      if (c.reason) {
        EXPECT_EQ(e.message(), base::format_code_message(base::DTS_FILE_ILLEGAL_ERROR, prefix + c.reason));
      } else {
        // Only the path and the start of the parser's text are compared, as the rest is worded by
        // the JSON library.
        EXPECT_NE(e.message().find("【Detail】" + prefix + "[json.exception.parse_error"), std::string::npos)
            << e.message();
      }
    }
  }
}

TEST_F(MultiFlashTest, PartConfigIsUsedAsNamedAndOnlyBeforeTheRun) {
  write("t.json", R"({"partitions": [{"name": "boot", "image": "boot.img"},
                                     {"name": "sys", "image": "sys.img"}]})");
  // sys.img is never written, so the build succeeds only if the override removes its entry before
  // the file is looked for.
  write("boot.img", "b");
  // Serves only as a source of common fields, which are copied and extended below.
  MultiFlash mf = make({"ignored_{x}.json"}, Strings{"t.json"});
  CommonFields base = mf.fields();
  // An override "None" leaves an image out without needing the file.
  base.flash_config = FileOverrides{{"sys.img", "None"}};
  MultiFlash with_override(base, {"ignored_{x}.json"});
  auto pre = with_override.pre_build_multi_flash_by_opt(handlers_);
  ASSERT_TRUE(pre.has_value());
  EXPECT_EQ(flash_summaries(*pre), Strings{"boot:boot.img:-"});
  EXPECT_EQ(handlers_.reports, Strings{"info Use the configured partition table: ['t.json']"});
  // With tables named in part_config the build during the run yields an empty list, not a second
  // set of actions. The pattern is not tried either: x is not stored, and a failed match would
  // throw.
  EXPECT_TRUE(with_override.build_multi_flash(handlers_, true).empty());

  MultiFlash without = make({"p_{x}.json"});
  // An empty part_config gives no value at all, which differs from an empty action list and leaves
  // the work to matching during the run.
  EXPECT_FALSE(without.pre_build_multi_flash_by_opt(handlers_).has_value());
  MultiFlash absent = make({"p_{x}.json"}, std::nullopt);
  EXPECT_FALSE(absent.pre_build_multi_flash_by_opt(handlers_).has_value());
}

// The step carries no data of its own, and should_run is true although skip_when names a variable
// that is not stored.
TEST_F(MultiFlashTest, StepItselfDoesNothing) {
  MultiFlash mf = make({"p_{x}.json"});
  EXPECT_EQ(mf.count_size(), 0);
  EXPECT_TRUE(mf.should_run());
  EXPECT_TRUE(mf.is_multi_flash());
  EXPECT_NO_THROW(mf.validate());
  // Only the tail from "retry=" is compared, so whatever is printed before it stays open.
  // match_partition is empty because no matching has run on this step.
  EXPECT_EQ(mf.to_text().substr(mf.to_text().find("retry=")),
            "retry=3, relate_partition=['p_{x}.json'], match_partition=[])");
}

}  // namespace
}  // namespace orvek::recipe
