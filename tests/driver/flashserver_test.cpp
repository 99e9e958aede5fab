#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/exceptions.h"
#include "driver/config.h"
#include "driver/failurehint.h"
#include "driver/flashserver.h"
#include "recipe/tempvar.h"
#include "support/recordingfeedback.h"
#include "support/recordingsession.h"
#include "support/scratchdir.h"

namespace orvek::driver {
namespace {

using Strings = std::vector<std::string>;

std::string message(const base::Code& code, const std::string& detail) {
  return base::format_code_message(code, detail);
}

// The members are public because the case tables hold plain lambdas that take the fixture as a
// parameter and change its directory, options and session from outside the class.
class FlashServerTest : public ::testing::Test {
 public:
  void SetUp() override { reset(); }
  // A fresh package directory and fresh recordings; also between the rows of one test.
  void reset() {
    // Options go back to their defaults before the path and address are filled in below.
    // reachable_ and accept_ are not touched here, so a test that sets them keeps them across a
    // reset; GoogleTest builds a new fixture object for each test, which brings back their
    // defaults.
    opt_ = FlashOptions{};
    session_ = testing::RecordingSession{};
    calls_.clear();
    closes_ = 0;
    open_refused_.reset();
    opened_simulated_.reset();
    events_.clear();
    out_.str("");
    err_.str("");
    // Variables stored by an earlier job live in this global. Left in place, they could satisfy a
    // skip condition or a file name pattern that the next row expects to be unresolved.
    recipe::temp.clear();
    settings = Settings{};
    // The directory is removed and made again because rows delete it or leave recipes and images
    // in it; a stale fastboot.yaml would hide the missing recipe case.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    opt_.flashFilePath = dir_.string();
    opt_.tcpAddress = "127.0.0.1:1";
  }
  // settings is global, so a test that turned simulation on must not pass it on to the tests that
  // run after it.
  void TearDown() override { settings = Settings{}; }

  void write(const std::string& name, const std::string& text) { scratch_.write(name, text); }
  // Puts the fixed header in front of the given steps. The text lands below the actions key, so
  // each step has to be an indented YAML list item, as in "  - oem: {...}". A second call replaces
  // the recipe, since the file name is the same.
  void recipe(const std::string& actions) {
    write("fastboot.yaml", "version: 1.0\nsupport: [x]\nactions:\n" + actions);
  }

  // Runs one job; the session is the recording one unless `device_missing`.
  JobOutcome run(bool device_missing = false) {
    // The feedback object is configured before it is moved into the server, because the local
    // pointer is empty afterwards. Its events stay readable because they are recorded in events_,
    // which belongs to the fixture.
    auto feedback = std::make_unique<testing::RecordingFeedback>(events_);
    feedback->reachable = reachable_;
    feedback->accept = accept_;
    FlashServer server(
        opt_, std::move(feedback),
        [&](const FlashOptions&, bool simulate) -> std::unique_ptr<fastboot::DeviceSession> {
          // Recorded before either throw, so the requested mode is known even when opening fails.
          // If the job ends before it opens a device, the optional stays empty.
          opened_simulated_ = simulate;
          if (device_missing)
            throw base::FastbootDeviceInitException("No device available, or it is in the wrong configuration.");
          if (open_refused_) throw base::FastbootDeviceInitException("LIBUSB_ERROR_ACCESS [-3]", *open_refused_);
          // The server owns and destroys the session it gets, so it receives a forwarding wrapper
          // while the recordings stay in the fixture's own session_.
          return std::make_unique<testing::ForwardingSession>(session_);
        },
        out_, err_);
    const JobOutcome outcome = server.try_run();
    calls_ = session_.calls;
    // Copied before server.close(), so a count of 1 proves that the job itself closed the session
    // and not the later clean-up.
    closes_ = session_.close_count;
    server.close();
    return outcome;
  }

  // Splits at line breaks, so a reported value that contains breaks fills several entries, and the
  // final line break adds no empty one.
  Strings out_lines() const {
    Strings lines;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Has to be declared before dir_, whose initializer reads its path; members are initialized in
  // declaration order.
  testing::ScratchDir scratch_;
  const std::filesystem::path dir_ = scratch_.path();
  FlashOptions opt_;
  testing::RecordingSession session_;
  Strings calls_;
  int closes_ = 0;
  bool reachable_ = false;
  bool accept_ = true;
  // What the job asked of the opener: a simulated session or not; nothing before it asks.
  std::optional<bool> opened_simulated_;
  // Set: the device cannot be opened, for this cause.
  std::optional<base::DeviceFailureCause> open_refused_;
  Strings events_;
  std::ostringstream out_, err_;
};

// The steps depend on each other: getvar stores the device's answer as size, and multi_flash puts
// it into its file pattern. With the answer 64M, 'p_{size}.json' becomes p_64M.json.
constexpr const char* FULL_RECIPE =
    "  - getvar: {args: storage-size, timeout: {seconds: 10}, set_var: size}\n"
    "  - multi_flash: {relate_partition: ['p_{size}.json'], timeout: {minutes: 2}}\n"
    "  - continue: {timeout: {seconds: 5}}\n";

TEST_F(FlashServerTest, WholeJobInConsoleLines) {
  recipe(FULL_RECIPE);
  write("p_64M.json", R"({"partitions": [{"name": "boot", "image": "boot.img", "compress": "gzip-2"},
                                         {"name": "system", "image": "system.img"}]})");
  write("boot.img", "b");
  write("system.img", "s");
  session_.answers = {"64M"};
  EXPECT_EQ(run(), JobOutcome::success);
  EXPECT_EQ(opened_simulated_, false);
  // The percentages follow from the shares. getvar and continue split 15 into 7.5 each, and the
  // two images split 85 into 42.5 each. The running sums 7.5, 50 and 92.5 round half to even as 8,
  // 50 and 92; the last step reaches 100 but is shown as 99 until the job has ended.
  EXPECT_EQ(out_lines(),
            (Strings{"$$info$$---》Start flashing the device$$", "$$info$$执行 fastboot getvar storage-size$$",
                     "$$progress$$8$$", "$$info$$match partition table: ['p_{size}.json']$$",
                     "$$info$$Match the original partition table: p_64M.json$$",
                     "$$info$$partition match result: p_64M.json$$", "$$info$$fastboot flash boot boot.img$$",
                     "$$progress$$50$$", "$$info$$fastboot flash system system.img$$", "$$progress$$92$$",
                     "$$info$$run fastboot continue$$", "$$progress$$99$$", "$$progress$$100$$",
                     "$$info$$---》Successful flashing!$$", "$$result$$success$$"}));
  // Shows the conversions on the way to the session: 2 minutes arrive as 120000 milliseconds for
  // both images of the table, and "gzip-2" arrives as level 2, while an entry without a compress
  // key gives none.
  EXPECT_EQ(calls_,
            (Strings{"getvar storage-size timeout=10000",
                     "flash boot " + (dir_ / "boot.img").string() + " gzip=2 timeout=120000",
                     "flash system " + (dir_ / "system.img").string() + " gzip=none timeout=120000", "continue"}));
  EXPECT_EQ(closes_, 1);
  // An unreachable client may be closed but must not have been sent any report.
  EXPECT_TRUE(events_.empty() || events_ == Strings{"close"});
}

TEST_F(FlashServerTest, ConnectedFeedbackGetsEveryReport) {
  reachable_ = true;
  recipe("  - oem: {args: unlock, timeout: {seconds: 5}}\n");
  EXPECT_EQ(run(), JobOutcome::success);
  // Reports go to one place: once the client takes them, standard output stays empty.
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(events_, (Strings{"log ---》Start flashing the device", "log 执行 fastboot oem unlock", "progress 99",
                              "progress 100", "log ---》Successful flashing!", "result success", "close"}));
}

TEST_F(FlashServerTest, NoAddressGivesPlainLinesAndBar) {
  reachable_ = true;
  // Reachable but refusing each send selects a third form of output, plain text with a drawn bar,
  // instead of the delimited console lines.
  accept_ = false;  // a client that never connected
  recipe("  - oem: {args: unlock, timeout: {seconds: 5}}\n");
  EXPECT_EQ(run(), JobOutcome::success);
  std::string bar;
  // The only step takes the job to its cap, so the bar is redrawn for each value from 1 to 99.
  // Each redraw starts with a carriage return and has half as many blocks as percent, rounded
  // down: none at 1, two at 5, 49 at 99.
  for (int i = 1; i <= 99; ++i)
    bar += "\r刷机总进度: " + std::to_string(i) + "%:  " + [&] {
      std::string b;
      for (int k = 0; k < i / 2; ++k) b += "▓";
      return b;
    }();
  EXPECT_EQ(out_.str(),
            "---》Start flashing the device\n执行 fastboot oem unlock\n" + bar + "\n---》Successful flashing!\n");
}

TEST_F(FlashServerTest, FailuresAreReportedWithTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(FlashServerTest&)> prepare;
    bool device_missing;
    std::string error;
  };
  const std::string dir = dir_.string();
  const std::string yml = (dir_ / "fastboot.yaml").string();
  const Case cases[] = {
      {"no device, no recipe", [](FlashServerTest& t) { std::filesystem::remove_all(t.dir_); }, true,
       message(base::FASTBOOT_DEVICE_INIT_ERROR, "No device available, or it is in the wrong configuration.")},
      {"odd -config without directory",
       [](FlashServerTest& t) {
         std::filesystem::remove_all(t.dir_);
         t.opt_.flashConfig = Strings{"a.img"};
       },
       false, message(base::FLASH_CONFIG_LOAD_ERROR, "The configuration of the flashing file cannot be resolved")},
      {"directory missing", [](FlashServerTest& t) { std::filesystem::remove_all(t.dir_); }, false,
       message(base::FLASH_FILE_DIR_NOT_EXIST_ERROR, dir + " not exist")},
      {"recipe missing", [](FlashServerTest&) {}, false, message(base::FASTBOOT_YAML_LOAD_ERROR, yml + " not exist")},
      {"recipe not YAML", [](FlashServerTest& t) { t.write("fastboot.yaml", "a: [b\n"); }, false,
       message(base::FASTBOOT_YAML_LOAD_ERROR, yml + " load error!")},
      {"missing image",
       [](FlashServerTest& t) { t.recipe("  - flash: {partition: boot, file: boot.img, timeout: {seconds: 5}}\n"); },
       false, message(base::FLASH_FILE_LOST_ERROR, "flash file boot.img lost!")},
      {"step fails",
       [](FlashServerTest& t) {
         t.recipe("  - getvar: {args: product, timeout: {seconds: 5}, success: ok}\n");
         t.session_.answers = {"nope"};
       },
       false, message(base::FASTBOOT_EXECUTE_ERROR, "nope")},
      {"session failure text",
       [](FlashServerTest& t) {
         t.recipe("  - continue: {timeout: {seconds: 5}, retry: 2}\n");
         t.session_.answers = {"!Fastboot reported failure", "!Fastboot reported failure"};
       },
       false, message(base::FASTBOOT_EXECUTE_ERROR, "Fastboot reported failure")},
      {"unknown key",
       [](FlashServerTest& t) { t.recipe("  - getvar: {args: product, timeout: {seconds: 5}, must: true}\n"); }, false,
       "getvar step: unexpected key 'must'"},
      {"floating minutes", [](FlashServerTest& t) { t.recipe("  - continue: {timeout: {minutes: 1.5}}\n"); }, false,
       "continue step: timeout minutes must be an integer, got 1.5"},
      {"skip condition error",
       [](FlashServerTest& t) { t.recipe("  - continue: {timeout: {seconds: 5}, skip_when: temp.nothing}\n"); }, false,
       message(base::VAR_LOGIC_EXECUTE_ERROR, "执行逻辑temp.nothing异常: temp.nothing was never stored")},
      {"no table matched",
       [](FlashServerTest& t) {
         t.recipe("  - multi_flash: {relate_partition: ['p_{v}.json'], timeout: {seconds: 5}}\n");
       },
       false, message(base::FLASH_MATCH_FLASH_ERROR, "partition table is null")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.prepare(*this);
    EXPECT_EQ(run(c.device_missing), JobOutcome::fail);
    const Strings lines = out_lines();
    ASSERT_GE(lines.size(), 2u);
    const std::string tail = out_.str().substr(out_.str().find("$$info$$Flashing failed!$$"));
    EXPECT_EQ(tail, "$$info$$Flashing failed!$$\n$$error$$" + c.error + "$$\n$$result$$fail$$\n");
  }
}

// A device refused for lack of permission is explained in one line on standard error; the
// report on standard output stays the coded failure, and other causes add nothing.
TEST_F(FlashServerTest, ADeviceRefusedForLackOfPermissionIsExplainedOnStandardError) {
  struct Case {
    const char* name;
    base::DeviceFailureCause cause;
    std::string err;
  };
  // Both rows throw the same exception text, so only the cause can decide whether the extra line
  // appears.
  const Case cases[] = {
      {"access denied", base::DeviceFailureCause::AccessDenied, std::string(ACCESS_DENIED_LINE) + "\n"},
      {"another cause", base::DeviceFailureCause::Unknown, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    recipe("  - continue: {timeout: {seconds: 5}}\n");
    open_refused_ = c.cause;
    EXPECT_EQ(run(), JobOutcome::fail);
    EXPECT_EQ(err_.str(), c.err);
    EXPECT_NE(
        out_.str().find("$$error$$" + message(base::FASTBOOT_DEVICE_INIT_ERROR, "LIBUSB_ERROR_ACCESS [-3]") + "$$\n"),
        std::string::npos)
        << out_.str();
    // The recording session was never handed out, so no command may have reached it.
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(FlashServerTest, RetryThenSuccessAndSkips) {
  recipe(
      "  - oem: {args: a, timeout: {seconds: 5}, retry: 3, set: a_ok}\n"
      "  - oem: {args: b, timeout: {seconds: 5}, skip_fail: true, set: b_ok}\n"
      "  - oem: {args: c, timeout: {seconds: 5}, skip_when: 'temp.a_ok and not temp.b_ok'}\n"
      "  - oem: {args: d, timeout: {seconds: 5}, skip_when: temp.b_ok}\n");
  session_.answers = {"!x", "!y", "OKAY", "!z"};
  EXPECT_EQ(run(), JobOutcome::success);
  EXPECT_EQ(calls_, (Strings{"oem a timeout=5000 info", "oem a timeout=5000 info", "oem a timeout=5000 info",
                             "oem b timeout=5000 info", "oem d timeout=5000 info"}));
  // The step that failed with skip_fail and the skipped one leave a plain line each; the
  // retried step that succeeded and the ones that simply succeeded leave none.
  std::vector<std::string> plain;
  for (const auto& line : out_lines())
    if (line.rfind("$$", 0) != 0) plain.push_back(line);
  EXPECT_EQ(plain, (Strings{"step 2 of 4 (oem b) failed after 1 attempt, and goes on (skip_fail): z",
                            "step 3 of 4 (oem c) skipped: skip_when holds: temp.a_ok and not temp.b_ok"}));
}

TEST_F(FlashServerTest, AFailureNamesItsStepKindSubjectPositionAndAttempts) {
  struct Case {
    const char* step;
    const char* line;
  } cases[] = {
      {"flash: {partition: boot_a, file: boot.img, retry: 2, timeout: {seconds: 5}}",
       "step 2 of 2 (flash boot_a) failed after 2 attempts"},
      {"command: {args: 'set_active:a', timeout: {seconds: 5}}",
       "step 2 of 2 (command set_active:a) failed after 1 attempt"},
      {"getvar: {args: product, timeout: {seconds: 10}}", "step 2 of 2 (getvar product) failed after 1 attempt"},
      {"stage: {file: logo.bin, timeout: {seconds: 5}}", "step 2 of 2 (stage logo.bin) failed after 1 attempt"},
      {"continue: {timeout: {seconds: 5}}", "step 2 of 2 (continue) failed after 1 attempt"},
      {"oem: {args: x, skip_when: 'temp.never_stored', timeout: {seconds: 5}}",
       "step 2 of 2 (oem x): its skip_when cannot be evaluated"},
      {"multi_flash: {relate_partition: ['p_{v}.json'], timeout: {seconds: 5}}",
       "step 2 of 2 (multi_flash) failed before flashing: partition table is null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    reset();
    write("boot.img", "b");
    write("logo.bin", "l");
    session_.answers = {"OKAY", "!Fastboot reported failure", "!Fastboot reported failure"};
    recipe(std::string("  - oem: {args: first, timeout: {seconds: 5}}\n  - ") + c.step + "\n");
    EXPECT_EQ(run(), JobOutcome::fail);
    std::vector<std::string> plain;
    for (const auto& line : out_lines())
      if (line.rfind("$$", 0) != 0 && line.rfind("【", 0) != 0) plain.push_back(line);
    EXPECT_EQ(plain, Strings{c.line});
    const auto lines = out_lines();
    const auto named = std::find(lines.begin(), lines.end(), c.line);
    ASSERT_NE(named, lines.end());
    EXPECT_EQ(*(named + 1), "$$info$$Flashing failed!$$") << "the line comes right before the report";
  }
}

TEST_F(FlashServerTest, RebootComesBeforeTheFinalHundred) {
  opt_.rebootAfter = true;
  recipe("  - continue: {timeout: {seconds: 5}}\n");
  EXPECT_EQ(run(), JobOutcome::success);
  EXPECT_EQ(calls_, (Strings{"continue", "reboot"}));

  // Starts a second job in the same test from clean recordings; the reboot option has to be set
  // again because the options were reset.
  SetUp();
  opt_.rebootAfter = true;
  recipe("  - continue: {timeout: {seconds: 5}}\n");
  // The first answer serves the continue step and the second the reboot, so all recipe steps are
  // done when the job fails.
  session_.answers = {"OKAY", "!Fastboot reported failure"};
  EXPECT_EQ(run(), JobOutcome::fail);
  // A 100 printed before the reboot would have told the reader that the job was complete although
  // it then failed.
  EXPECT_EQ(out_.str().find("$$progress$$100$$"), std::string::npos);
  // The text of a failed reboot is reported bare, whereas the same text from a failed recipe step
  // is wrapped in a code.
  EXPECT_NE(out_.str().find("$$error$$Fastboot reported failure$$"), std::string::npos);
}

TEST_F(FlashServerTest, DownloadFractionsBecomePercentages) {
  // One 10 MiB flash step: its download fractions, never 100, then 100 at the end.
  recipe("  - flash: {partition: boot, file: boot.img, timeout: {seconds: 5}, retry: 2}\n");
  write("boot.img", std::string(10 * 1048576, 'x'));
  // The step is the whole job, so fractions map straight to percentages: 10, then 10.4, which
  // rounds to 10 again and is not repeated, then 50, then 99.5, which would round to 100 and is
  // held at 99. The steps are played for both attempts.
  session_.progress_steps = {0.1, 0.104, 0.5, 0.995};
  session_.answers = {"!Fastboot Exception broken pipe", "OKAY"};  // the retry starts over
  EXPECT_EQ(run(), JobOutcome::success);
  EXPECT_EQ(out_lines(), (Strings{"$$info$$---》Start flashing the device$$", "$$info$$fastboot flash boot boot.img$$",
                                  "$$progress$$10$$", "$$progress$$50$$", "$$progress$$99$$", "$$progress$$10$$",
                                  "$$progress$$50$$", "$$progress$$99$$", "$$progress$$100$$",
                                  "$$info$$---》Successful flashing!$$", "$$result$$success$$"}));
}

TEST_F(FlashServerTest, FailedStepReportsItsWholeShareFirst) {
  recipe("  - oem: {args: a, timeout: {seconds: 5}}\n  - oem: {args: b, timeout: {seconds: 5}}\n");
  session_.answers = {"!Fastboot reported failure"};
  EXPECT_EQ(run(), JobOutcome::fail);
  EXPECT_EQ(out_lines(),
            (Strings{"$$info$$---》Start flashing the device$$", "$$info$$执行 fastboot oem a$$", "$$progress$$50$$",
                     "step 1 of 2 (oem a) failed after 1 attempt", "$$info$$Flashing failed!$$", "$$error$$",
                     "【Code】 20007", "【Reason】Fastboot execution failed", "【Detail】Fastboot reported failure$$",
                     "$$result$$fail$$"}));
  EXPECT_EQ(calls_, Strings{"oem a timeout=5000 info"});
}

TEST_F(FlashServerTest, EmptyRecipe) {
  recipe("  []\n");
  write("fastboot.yaml", "version: 1.0\nsupport: []\nactions: []\n");
  EXPECT_EQ(run(), JobOutcome::success);
  // Without steps there is no intermediate percentage; the 100 comes from the end of the job.
  EXPECT_EQ(out_lines(), (Strings{"$$info$$---》Start flashing the device$$", "$$progress$$100$$",
                                  "$$info$$---》Successful flashing!$$", "$$result$$success$$"}));
}

TEST_F(FlashServerTest, ConfigOverridesReachTheSteps) {
  recipe(
      "  - flash: {partition: boot, file: boot.img, timeout: {seconds: 5}}\n"
      "  - flash: {partition: sys, file: sys.img, timeout: {seconds: 5}}\n");
  write("other.img", "o");
  // The list is read in pairs of a recipe file name and its replacement. boot.img is never
  // created, so the flash works only because other.img takes its place, and "None" drops the step
  // for sys.img altogether.
  opt_.flashConfig = Strings{"boot.img", (dir_ / "other.img").string(), "sys.img", "None"};
  EXPECT_EQ(run(), JobOutcome::success);
  EXPECT_EQ(calls_, Strings{"flash boot " + (dir_ / "other.img").string() + " gzip=none timeout=5000"});
}

TEST_F(FlashServerTest, SimulationListsTheStepsAndNeverReportsAResult) {
  settings.simulate = true;
  // The configured table takes the place of the recipe's patterns, so both multi_flash steps
  // expand even though nothing stores v and no p_ or q_ file exists.
  opt_.flashPartitionFiles = Strings{"t.json"};
  recipe(
      "  - getvar: {args: v, timeout: {seconds: 5}}\n"
      "  - multi_flash: {relate_partition: ['p_{v}.json'], timeout: {seconds: 5}}\n"
      "  - multi_flash: {relate_partition: ['q_{v}.json'], timeout: {seconds: 5}}\n");
  write("t.json", R"({"format": "gpt", "partitions": [{"name": "boot", "image": "missing.img"}]})");
  // The image is missing, but validation is skipped in simulation... except inside the
  // expansion, which validates each image it builds; give it one.
  write("missing.img", "m");
  EXPECT_EQ(run(), JobOutcome::simulated);
  EXPECT_EQ(opened_simulated_, true);
  // Ids differ between runs, so each one is replaced by a fixed word before comparing.
  const std::string listing = std::regex_replace(out_.str(), std::regex("id='[0-9a-f-]{36}'"), "id=ID");
  const std::string flash_common =
      "timeout=Seconds(value=5), fail=None, set=None, set_var=None, success=None, skip_fail=False, "
      "flash_dir='" +
      dir_.string() + "', flash_config=None, part_config=[], desc='', skip_when=None, retry=1, ";
  // Each multi_flash is replaced by its expansion: a gpt step that flashes the table file itself,
  // because the table has a format of gpt, and then a step for each listed partition. Two
  // expansions of two steps after the getvar give the five lines.
  const Strings expected_listing = {
      "GetVarAction(id=ID, timeout=Seconds(value=5), fail=None, set=None, set_var=None, success=None, "
      "skip_fail=False, flash_dir='" +
          dir_.string() +
          "', flash_config=None, part_config=['t.json'], desc='', "
          "skip_when=None, retry=1, args='v')",
      "FLashAction(id=ID, " + flash_common + "partition='gpt', file='t.json', gzip_level=None)",
      "FLashAction(id=ID, " + flash_common + "partition='boot', file='missing.img', gzip_level=None)",
      "FLashAction(id=ID, " + flash_common + "partition='gpt', file='t.json', gzip_level=None)",
      "FLashAction(id=ID, " + flash_common + "partition='boot', file='missing.img', gzip_level=None)",
  };
  std::istringstream in(listing);
  Strings lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 7u);
  // Skips the first two lines of output and compares the five step lines after them; the size
  // check above keeps these iterators in range.
  EXPECT_EQ(Strings(lines.begin() + 2, lines.begin() + 7), expected_listing);
  EXPECT_EQ(lines[0], "$$info$$Use the configured partition table: ['t.json']$$");
  EXPECT_EQ(listing.find("Successful"), std::string::npos);
  EXPECT_EQ(listing.find("$$result"), std::string::npos);
  EXPECT_NE(listing.find("$$progress$$100$$"), std::string::npos);
}

TEST_F(FlashServerTest, SimulatedFailureGoesToStandardError) {
  settings.simulate = true;
  std::filesystem::remove_all(dir_);
  EXPECT_EQ(run(), JobOutcome::simulated_failure);
  // A simulated failure keeps its coded text but is written without the console delimiters,
  // followed by a line break.
  EXPECT_EQ(err_.str(), message(base::FLASH_FILE_DIR_NOT_EXIST_ERROR, dir_.string() + " not exist") + "\n");
  EXPECT_EQ(out_.str().find("Flashing failed"), std::string::npos);
}

}  // namespace
}  // namespace orvek::driver
