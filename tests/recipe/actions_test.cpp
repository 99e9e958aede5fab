#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/exceptions.h"
#include "recipe/actions.h"
#include "recipe/tempvar.h"
#include "support/recordinghandlers.h"
#include "support/recordingsession.h"
#include "support/scratchdir.h"

namespace orvek::recipe {
namespace {

using testing::RecordingHandlers;
using testing::RecordingSession;
using Strings = std::vector<std::string>;

// The id shows up in the progress reports the tests compare. Fields not set here keep their
// defaults, among them a retry of 1.
CommonFields fields(TimeLimit timeout = Seconds{5}) {
  CommonFields f;
  f.id = "id1";
  f.timeout = timeout;
  return f;
}

class ActionTest : public ::testing::Test {
 protected:
  // temp outlives the fixture object, so values from an earlier test would otherwise still be
  // visible.
  void SetUp() override { temp.clear(); }

  // Only the length matters to the steps' weights, so the content is filler. Returns the full
  // path, which the override cases need.
  std::string write_file(const std::string& name, std::size_t size) {
    return scratch_.write(name, std::string(size, 'x')).string();
  }

  testing::ScratchDir scratch_;
  // Taken from scratch_, so it must stay declared after it.
  const std::filesystem::path dir_ = scratch_.path();
  RecordingSession session_;
  RecordingHandlers handlers_;
};

TEST_F(ActionTest, RetriesUntilAnAttemptSucceeds) {
  struct Case {
    const char* name;
    std::int64_t retry;
    bool skip_fail;
    std::deque<std::string> answers;
    int expected_calls;
    bool ok;
    std::string desc;
    std::optional<bool> set_value;
  } cases[] = {
      {"third attempt succeeds", 3, false, {"!no", "!still no", "fine"}, 3, true, "", true},
      {"all fail: the first cause, then the last symptom",
       2,
       false,
       {"!first", "!last"},
       2,
       false,
       "first (the last of 2 attempts: last)",
       false},
      {"all fail alike: said once", 3, false, {"!same", "!same", "!same"}, 3, false, "same", false},
      {"one attempt", 1, false, {"!only"}, 1, false, "only", false},
      {"NO_MEM first, a time-out after",
       3,
       false,
       {"!Fastboot Exception Could not send data (timeout 30000ms): LIBUSB_ERROR_NO_MEM [-11]",
        "!Fastboot Exception Could not receive data (timeout 60000ms): LIBUSB_ERROR_TIMEOUT [-7]",
        "!Fastboot Exception Could not receive data (timeout 60000ms): LIBUSB_ERROR_TIMEOUT [-7]"},
       3,
       false,
       "Fastboot Exception Could not send data (timeout 30000ms): LIBUSB_ERROR_NO_MEM [-11] (the last of 3 attempts: "
       "Fastboot Exception Could not receive data (timeout 60000ms): LIBUSB_ERROR_TIMEOUT [-7])",
       false},
      {"all fail, skip_fail", 2, true, {"!first", "!last"}, 2, true, "", false},
      {"retry 0 sends nothing", 0, false, {}, 0, false, "", false},
      {"retry 0 with skip_fail", 0, true, {}, 0, true, "", false},
      {"negative retry", -1, false, {}, 0, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp.clear();
    session_ = RecordingSession();
    session_.answers = c.answers;
    CommonFields f = fields();
    f.retry = c.retry;
    f.skip_fail = c.skip_fail;
    f.set = "outcome";
    OemAction oem(f, "unlock");
    const base::FailMessage out = oem.run(session_, handlers_);
    EXPECT_EQ(static_cast<int>(session_.calls.size()), c.expected_calls);
    EXPECT_EQ(out.ok(), c.ok);
    EXPECT_EQ(out.desc(), c.desc);
    if (!c.ok) {
      EXPECT_EQ(out.code().code, 20007);
    }
    ASSERT_TRUE(temp.get("outcome").has_value());
    EXPECT_EQ(std::get<bool>(*temp.get("outcome")), *c.set_value);
  }
}

TEST_F(ActionTest, GetvarStoresTheAnswerThenTestsThePatterns) {
  struct Case {
    const char* name;
    std::optional<std::string> success, fail;
    std::string answer;
    bool ok;
  } cases[] = {
      {"no patterns", {}, {}, "anything", true},
      {"success matches at start", "OK", {}, "OKAY", true},
      {"success must start at first char", "AY", {}, "OKAY", false},
      {"empty success accepts all", "", {}, "whatever", true},
      {"success decides, fail ignored", "64", "64", "64M", true},
      {"fail matches", {}, "FAIL|bad", "bad answer", false},
      {"fail does not match", {}, "bad", "good", true},
      {"empty fail ignored", {}, "", "", true},
      {"regex class", "[0-9]+M$", {}, "128M", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp.clear();
    session_ = RecordingSession();
    session_.answers = {c.answer};
    CommonFields f = fields();
    f.success = c.success;
    f.fail = c.fail;
    f.set_var = "answer";
    GetVarAction getvar(f, "storage-size");
    const auto out = getvar.run(session_, handlers_);
    EXPECT_EQ(out.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(out.desc(), c.answer) << "the detail alone: the step's report adds the code";
    }
    EXPECT_EQ(std::get<std::string>(*temp.get("answer")), c.answer);
  }
}

// The device answers "oem device-info" with INFO lines and an empty OKAY, as bootloaders do.
TEST_F(ActionTest, OemAndCommandPatternsSeeTheFinalTextOrWithMatchInfoEveryText) {
  struct Case {
    const char* name;
    Match match;
    std::optional<std::string> success, fail;
    bool ok;
    std::string desc;  // of a failure: the texts the patterns saw
  } cases[] = {
      {"final text only: INFO line unseen", Match::Okay, "unlocked", {}, false, ""},
      {"final text only: empty success", Match::Okay, "", {}, true, ""},
      {"info: INFO line matches", Match::Info, "unlocked", {}, true, ""},
      {"info: at the start only", Match::Info, "locked", {}, false, "Device: yes; unlocked; "},
      {"info: fail matches an INFO line", Match::Info, {}, "Device", false, "Device: yes; unlocked; "},
      {"info: fail matches nothing", Match::Info, {}, "locked", true, ""},
      {"final text only: fail unseen", Match::Okay, {}, "Device", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int kind = 0; kind < 2; ++kind) {
      session_ = RecordingSession();
      handlers_.reports.clear();
      session_.info_texts = {"Device: yes", "unlocked"};
      session_.answers = {""};
      CommonFields f = fields();
      f.success = c.success;
      f.fail = c.fail;
      f.set = "seen";
      ActionPtr action;
      if (kind == 0)
        action = std::make_unique<OemAction>(f, "device-info", c.match);
      else
        action = std::make_unique<CommandAction>(f, "oem device-info", c.match);
      const auto out = action->run(session_, handlers_);
      EXPECT_EQ(out.ok(), c.ok) << action->name();
      if (!c.ok) {
        EXPECT_EQ(out.desc(), c.desc);
      }
      EXPECT_EQ(std::get<bool>(*temp.get("seen")), c.ok);
      // The INFO texts reach the reports in either form.
      ASSERT_GE(handlers_.reports.size(), 3u);
      EXPECT_EQ(handlers_.reports[1], "info Device: yes");
      EXPECT_EQ(handlers_.reports[2], "info unlocked");
    }
  }
}

// A pattern that cannot be compiled is reported as a failed attempt instead of thrown, and it does
// not end the retries: both answers are requested. Offset 1 is just behind the lone parenthesis.
TEST_F(ActionTest, InvalidPatternFailsTheAttemptWithItsText) {
  session_.answers = {"x", "y"};
  CommonFields f = fields();
  f.success = "(";
  f.retry = 2;
  GetVarAction getvar(f, "v");
  const auto out = getvar.run(session_, handlers_);
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(out.desc(), "bad pattern '(': missing closing parenthesis at offset 1");
  EXPECT_EQ(session_.calls.size(), 2u);
}

TEST_F(ActionTest, TimeLimitsReachTheSessionInMilliseconds) {
  struct Case {
    const char* name;
    std::function<ActionPtr()> make;
    std::string call;
  } cases[] = {
      {"getvar 5 s raised to 30 s", [] { return std::make_unique<GetVarAction>(fields(Seconds{5}), "v"); },
       "getvar v timeout=30000"},
      {"getvar 9 s raised to 30 s", [] { return std::make_unique<GetVarAction>(fields(Seconds{9}), "v"); },
       "getvar v timeout=30000"},
      {"getvar 10 s stays", [] { return std::make_unique<GetVarAction>(fields(Seconds{10}), "v"); },
       "getvar v timeout=10000"},
      {"getvar 2 min", [] { return std::make_unique<GetVarAction>(fields(Minutes{120}), "v"); },
       "getvar v timeout=120000"},
      {"oem 5 s, INFO texts reported", [] { return std::make_unique<OemAction>(fields(Seconds{5}), "lock it"); },
       "oem lock it timeout=5000 info"},
      {"command 5 s", [] { return std::make_unique<CommandAction>(fields(Seconds{5}), "set_active:a"); },
       "command set_active:a timeout=5000 info"},
      {"stage", [] { return std::make_unique<StageAction>(fields(Seconds{7}), "fw.bin"); },
       "stage fw.bin timeout=7000"},
      {"continue", [] { return std::make_unique<ContinueAction>(fields()); }, "continue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_ = RecordingSession();
    EXPECT_TRUE(c.make()->run(session_, handlers_).ok());
    EXPECT_EQ(session_.calls, Strings{c.call});
  }
}

TEST_F(ActionTest, ExecuteLogsOneLineThenReportsProgressOne) {
  session_.progress_steps = {0.25, 1.0};
  session_.info_texts = {"INFO text"};
  write_file("boot.img", 10);
  CommonFields f = fields();
  f.flash_dir = dir_.string();
  FLashAction flash(f, "boot", "boot.img", 2);
  EXPECT_TRUE(flash.run(session_, handlers_).ok());
  EXPECT_EQ(handlers_.reports, (Strings{"info fastboot flash boot boot.img", "info INFO text", "progress 0.25 id1",
                                        "progress 1 id1", "progress 1 id1"}));
  EXPECT_EQ(session_.calls, Strings{"flash boot " + (dir_ / "boot.img").string() + " gzip=2 timeout=5000"});

  struct Case {
    ActionPtr action;
    const char* line;
  };
  Case cases[] = {
      {std::make_unique<GetVarAction>(fields(), "product"), "info 执行 fastboot getvar product"},
      {std::make_unique<OemAction>(fields(), "unlock"), "info 执行 fastboot oem unlock"},
      {std::make_unique<CommandAction>(fields(), "flashing lock"), "info 执行 fastboot flashing lock"},
      {std::make_unique<StageAction>(fields(), "a.bin"), "info 执行 fastboot stage a.bin"},
      {std::make_unique<ContinueAction>(fields()), "info run fastboot continue"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    handlers_.reports.clear();
    session_ = RecordingSession();
    c.action->run(session_, handlers_);
    ASSERT_FALSE(handlers_.reports.empty());
    EXPECT_EQ(handlers_.reports.front(), c.line);
    EXPECT_EQ(handlers_.reports.back(), "progress 1 id1");
  }
}

// Without the closing report a progress display would stay short of the end after a failed step.
// The session's failure text is returned as it came.
TEST_F(ActionTest, FailedStepStillReportsProgressOne) {
  session_.answers = {"!Fastboot reported failure"};
  ContinueAction cont(fields());
  const auto out = cont.run(session_, handlers_);
  EXPECT_EQ(out.desc(), "Fastboot reported failure");
  EXPECT_EQ(handlers_.reports, (Strings{"info run fastboot continue", "progress 1 id1"}));
}

// A skipped step counts as ok and still reports progress 1, but logs no command, sends nothing and
// leaves its variables alone. An empty condition is treated like an absent one.
TEST_F(ActionTest, SkipConditionDecidesWhetherTheStepRuns) {
  temp.set("locked", true);
  temp.set("name", std::string("x"));
  struct Case {
    const char* name;
    std::optional<std::string> skip_when;
    int calls;
  } cases[] = {
      {"true skips", "temp.locked", 0},
      {"false runs", "not temp.locked", 1},
      {"empty runs", "", 1},
      {"absent runs", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_ = RecordingSession();
    handlers_.reports.clear();
    CommonFields f = fields();
    f.skip_when = c.skip_when;
    f.set = "did";
    // Reset for each case, as the step before may have stored its outcome here; the text value
    // also tells "not written" apart from false.
    temp.set("did", std::string("unset"));
    GetVarAction getvar(f, "v");
    EXPECT_TRUE(getvar.run(session_, handlers_).ok());
    EXPECT_EQ(static_cast<int>(session_.calls.size()), c.calls);
    EXPECT_EQ(handlers_.reports.back(), "progress 1 id1");
    if (c.calls == 0) {
      EXPECT_EQ(handlers_.reports.size(), 1u);
      EXPECT_EQ(std::get<std::string>(*temp.get("did")), "unset");  // a skipped step writes nothing
    }
  }
  // A condition must yield a boolean: one of these names was never set and the other holds a
  // string. Both throw out of run before anything is reported, and skip_fail does not soften that.
  for (const char* bad : {"temp.missing", "temp.name"}) {
    SCOPED_TRACE(bad);
    handlers_.reports.clear();
    CommonFields f = fields();
    f.skip_when = bad;
    f.skip_fail = true;
    GetVarAction getvar(f, "v");
    EXPECT_THROW(getvar.run(session_, handlers_), base::VarLogicExecuteError);
    EXPECT_TRUE(handlers_.reports.empty());
  }
}

// Overrides are looked up by the recipe's file name, the first entry for it wins, and the path
// "None" takes the step out of the run. Sizes below MIN_SIZE are raised to it, so the 10-byte file
// weighs the same as a missing one.
TEST_F(ActionTest, FlashFileResolutionAndOverrides) {
  write_file("boot.img", 3 * 1048576);
  write_file("small.img", 10);
  const std::string other = write_file("other.img", 2 * 1048576);
  struct Case {
    const char* name;
    std::string file;
    std::optional<FileOverrides> overrides;
    std::string path;
    std::int64_t size;
    bool should_run;
    bool lost;
  } cases[] = {
      {"plain", "boot.img", {}, (dir_ / "boot.img").string(), 3 * 1048576, true, false},
      {"small raised", "small.img", FileOverrides{}, (dir_ / "small.img").string(), MIN_SIZE, true, false},
      {"override", "boot.img", FileOverrides{{"boot.img", other}}, other, 2 * 1048576, true, false},
      {"first override wins", "boot.img", FileOverrides{{"x", "y"}, {"boot.img", other}, {"boot.img", "None"}}, other,
       2 * 1048576, true, false},
      {"None leaves it out", "boot.img", FileOverrides{{"boot.img", "None"}}, "None", MIN_SIZE, false, false},
      {"missing", "gone.img", {}, (dir_ / "gone.img").string(), MIN_SIZE, true, true},
      {"override to missing", "boot.img", FileOverrides{{"boot.img", "/nowhere/x.img"}}, "/nowhere/x.img", MIN_SIZE,
       true, true},
      {"absolute file", other, {}, other, 2 * 1048576, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommonFields f = fields();
    f.flash_dir = dir_.string();
    f.flash_config = c.overrides;
    FLashAction flash(f, "boot", c.file, std::nullopt);
    EXPECT_EQ(flash._get_file_path(), c.path);
    EXPECT_EQ(flash.count_size(), c.size);
    // A missing file does not stop the step from being due to run; only validate reports it. A
    // step left out by "None" passes validation, since it needs no file.
    EXPECT_EQ(flash.should_run(), c.should_run);
    if (c.lost) {
      try {
        flash.validate();
        ADD_FAILURE() << "validated";
      } catch (const base::FastbootFileLostException& e) {
        // The detail names the recipe's file, not the override path.
        EXPECT_EQ(e.message(),
                  base::format_code_message(base::FLASH_FILE_LOST_ERROR, "flash file " + c.file + " lost!"));
      }
    } else {
      EXPECT_NO_THROW(flash.validate());
    }
  }
}

// The weight is the file size with MIN_SIZE as its floor. A folder passes validation but weighs
// only the minimum, and asking for the weight of a missing file does not throw.
TEST_F(ActionTest, StageWeightAndValidation) {
  write_file("big.bin", 5 * 1048576);
  std::filesystem::create_directory(dir_ / "adir");
  struct Case {
    const char* file;
    std::int64_t size;
    bool lost;
  } cases[] = {{"big.bin", 5 * 1048576, false}, {"adir", MIN_SIZE, false}, {"none.bin", MIN_SIZE, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    CommonFields f = fields();
    f.flash_dir = dir_.string();
    StageAction stage(f, c.file);
    EXPECT_EQ(stage.count_size(), c.size);
    if (c.lost)
      EXPECT_THROW(stage.validate(), base::FastbootFileLostException);
    else
      EXPECT_NO_THROW(stage.validate());
  }
  // Steps that carry no file get the minimum weight, so they still count for something in a total.
  EXPECT_EQ(GetVarAction(fields(), "v").count_size(), MIN_SIZE);
  EXPECT_EQ(ContinueAction(fields()).count_size(), MIN_SIZE);
  EXPECT_EQ(OemAction(fields(), "x").count_size(), MIN_SIZE);
}

// Text is quoted in the style of Python's repr: single quotes by default, double quotes when it
// contains an apostrophe, as in "it's", and single ones around text holding double quotes. An
// unset part_config prints None, whereas the untouched default prints an empty list.
TEST_F(ActionTest, TextFormListsEveryField) {
  CommonFields f = fields(Minutes{120});
  f.set_var = "size";
  f.flash_dir = "/pkg";
  f.flash_config = FileOverrides{{"a.img", "None"}};
  f.part_config = std::nullopt;
  f.desc = "it's";
  f.skip_when = "temp.x == \"y\"";
  f.skip_fail = true;
  EXPECT_EQ(GetVarAction(f, "storage-size").to_text(),
            "GetVarAction(id='id1', timeout=Minutes(value=120), fail=None, set=None, "
            "set_var='size', success=None, skip_fail=True, flash_dir='/pkg', "
            "flash_config=[{'filename': 'a.img', 'path': 'None'}], part_config=None, "
            "desc=\"it's\", skip_when='temp.x == \"y\"', retry=1, args='storage-size')");
  // The file name holds one backslash followed by an n, not a line break, and the text form
  // doubles that backslash. The step's own fields follow the common ones.
  EXPECT_EQ(FLashAction(fields(), "boot", "b\\n.img", std::nullopt).to_text(),
            "FLashAction(id='id1', timeout=Seconds(value=5), fail=None, set=None, set_var=None, "
            "success=None, skip_fail=False, flash_dir='', flash_config=[], part_config=[], "
            "desc='', skip_when=None, retry=1, partition='boot', file='b\\\\n.img', gzip_level=None)");
  // With no fields of its own, this step's text ends after retry.
  EXPECT_EQ(ContinueAction(fields()).to_text(),
            "ContinueAction(id='id1', timeout=Seconds(value=5), fail=None, set=None, set_var=None, "
            "success=None, skip_fail=False, flash_dir='', flash_config=[], part_config=[], "
            "desc='', skip_when=None, retry=1)");
}

}  // namespace
}  // namespace orvek::recipe
