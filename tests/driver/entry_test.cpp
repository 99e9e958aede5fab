// The order in which the entry point chooses a mode, seen through a table of recording modes.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/portpath.h"
#include "driver/asciiart.h"
#include "driver/config.h"
#include "driver/entry.h"

namespace orvek::driver {
namespace {

using Args = std::vector<std::string>;

std::string port_text(const base::PortPath& path) {
  std::string text;
  // The separator is left out while the text is still empty, so {2, 7} becomes "2-7" with no
  // leading dash.
  for (int n : path) text += (text.empty() ? "" : "-") + std::to_string(n);
  return text;
}

// Records every mode call as one line; the flash job's outcome is chosen by the test.
class RecordingModes {
 public:
  // The callbacks capture `this`, so the RecordingModes object must outlive the table. The job
  // outcome is copied into its callback, because the parameter is gone by the time a job is made.
  ModeTable table(JobOutcome job_outcome = JobOutcome::success) {
    ModeTable modes;
    modes.dump_all_fastboot_device = [this] { calls.push_back("list"); };
    modes.force_set_flash_mode = [this](const std::string& port) { calls.push_back("force " + port); };
    modes.dump_flash_file = [this](const std::string& dir) { calls.push_back("dump " + dir); };
    modes.ask_for_port = [this] {
      calls.push_back("ask");
      // Read when the prompt is called, so a test may change the answer up to the moment it calls
      // run().
      return asked_port;
    };
    modes.run_single_command = [this](const FlashOptions& opt) {
      // Dereferences the optional, so this mode must be entered with a command present.
      calls.push_back("cmd " + *opt.cmd);
      options = opt;
    };
    modes.make_flash_job = [this, job_outcome](const FlashOptions& opt) {
      calls.push_back("job");
      options = opt;
      return std::make_unique<Job>(*this, job_outcome);
    };
    // Records the length instead of sleeping, which keeps the tests fast and puts the pauses in
    // order with the other calls.
    modes.pause = [this](std::chrono::milliseconds d) { calls.push_back("pause " + std::to_string(d.count())); };
    return modes;
  }

  std::vector<std::string> calls;
  // Holds the options of the latest command or job; the other modes leave it untouched.
  FlashOptions options;
  // Nothing: the terminal gave no answer.
  std::optional<std::string> asked_port = "3-1";

 private:
  class Job : public FlashJob {
   public:
    // Keeps a reference to the recorder, so that try_run and close land in the same list as the
    // mode calls and their order can be compared.
    Job(RecordingModes& owner, JobOutcome outcome) : owner_(owner), outcome_(outcome) {}
    JobOutcome try_run() override {
      owner_.calls.push_back("try_run");
      return outcome_;
    }
    void close() override { owner_.calls.push_back("close"); }

   private:
    RecordingModes& owner_;
    JobOutcome outcome_;
  };
};

struct EntryRun {
  int status;
  std::string out;
  std::string err;
};

// Runs the entry point once with recording modes and collects its status and both output streams.
// The global settings are put back to their defaults first; otherwise a --simulate from one run
// would still be set in the next.
EntryRun run(RecordingModes& modes, const Args& args, JobOutcome job_outcome = JobOutcome::success) {
  settings = Settings{};
  std::ostringstream out;
  std::ostringstream err;
  const int status = run_entry(args, "orvek-flasher", modes.table(job_outcome), out, err);
  return {status, out.str(), err.str()};
}

// Built with the same drawing function and version constant as the program's banner, so a new
// version number needs no change here.
const std::string BANNER =
    render_ascii_art("OrvekFlasher") + render_ascii_art(std::string("V ") + PROGRAM_VERSION) + "\n";
const std::string SIM = std::string(SIMULATION_LINE) + "\n";
const std::string OVER = std::string(FLASH_OVER_LINE) + "\n";

// Each row gives a command line and the complete list of calls, so a mode that runs in addition to
// the expected one fails the test too. An empty value is not the same as a missing one: an empty
// -port does not satisfy --force, yet it is refused as a port without asking. An empty -cmd
// suppresses the banner but still leads to a flash job.
TEST(EntryModeOrder, FirstApplicableModeEndsTheProcess) {
  struct Case {
    const char* name;
    Args args;
    JobOutcome job_outcome;
    // A simulated job ends with 1, just like a failed one; of the job outcomes in the table,
    // success alone gives 0.
    int status;
    std::vector<std::string> calls;
    std::string out;
  };
  // The usual course of a job whose port is given: 200 ms after the banner, the run, 1000 ms after
  // the closing line, then close. A simulated failure skips the closing line and the second pause,
  // but the job is still closed.
  const std::vector<std::string> job_calls = {"pause 200", "job", "try_run", "pause 1000", "close"};
  const std::string version = std::string("orvek-flasher ") + PROGRAM_VERSION + "\n";
  using enum JobOutcome;
  // clang-format off
  const Case cases[] = {
      {"version beats everything", {"--list", "--force", "-port", "1-2", "--simulate", "--version"}, success, 0, {},
       version},
      {"list beats everything", {"--list", "--simulate", "--force", "-port", "1-2", "--dump", "-path", "/p", "-cmd", "x"},
       success, 0, {"list"}, ""},
      {"force with a port, as typed", {"--force", "-port", "01-2", "--simulate"}, success, 0, {"force 01-2"}, ""},
      {"force without a port runs a job", {"--force", "-path", "/p"}, success, 0,
       {"pause 200", "ask", "job", "try_run", "pause 1000", "close"}, BANNER + OVER},
      {"force with an empty port runs a job", {"--force", "-port", "", "-path", "/p"}, success, 2,
       {"pause 200"}, BANNER},
      {"dump after the simulation line", {"--simulate", "--dump", "-path", "/pkg"}, success, 0,
       {"dump /pkg"}, SIM},
      {"dump without a path runs a job", {"--dump", "-port", "1-2", "-path", ""}, success, 0, job_calls,
       BANNER + OVER},
      {"cmd shows no banner", {"-cmd", "getvar all", "-port", "1-2"}, success, 0, {"cmd getvar all"}, ""},
      {"empty cmd: no banner, then a job", {"-cmd", "", "-port", "1-2"}, success, 0,
       {"job", "try_run", "pause 1000", "close"}, OVER},
      {"job that flashes", {"-port", "1-2"}, success, 0, job_calls, BANNER + OVER},
      {"job that fails", {"-port", "1-2"}, fail, 1, job_calls, BANNER + OVER},
      {"simulated job", {"--simulate", "-port", "1-2"}, simulated, 1, job_calls,
       SIM + BANNER + OVER},
      {"simulated job that fails ends at once", {"--simulate", "-port", "1-2"},
       simulated_failure, 1, {"pause 200", "job", "try_run", "close"}, SIM + BANNER},
      {"no port asks after the banner", {"-path", "/p"}, success, 0,
       {"pause 200", "ask", "job", "try_run", "pause 1000", "close"}, BANNER + OVER},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingModes modes;
    const EntryRun result = run(modes, c.args, c.job_outcome);
    // Adds the error stream to the failure message, since an unexpected status is often explained
    // there.
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(modes.calls, c.calls);
    EXPECT_EQ(result.out, c.out);
  }
}

TEST(EntryModeOrder, SettingsAreFilledOnlyAfterListAndForce) {
  RecordingModes modes;
  // Listing ends the run before the settings are filled, so --simulate leaves no trace.
  run(modes, {"--list", "--simulate", "--debug"});
  EXPECT_FALSE(settings.simulate);
  // --dump ends the run without a job, yet by then the settings have already been taken from the
  // command line.
  run(modes, {"--simulate", "--debug", "--disable_gzip", "-gzip_level", "4", "--dump", "-path", "/p"});
  EXPECT_TRUE(settings.simulate && settings.debug && settings.disable_gzip);
  EXPECT_EQ(settings.gzip_level, 4);
  // The settings are global, so they are put back for whichever test runs next.
  settings = Settings{};
}

TEST(EntryOptions, JobOptionsComeFromTheCommandLine) {
  RecordingModes modes;
  const EntryRun result = run(modes, {"-path", "/pkg", "-port", "1-4-2", "-id", "job7", "-address", "h:1", "-config",
                                      "a", "b", "-part", "t.json", "--reboot"});
  // Stops here when the run failed, because the options might then never have been recorded.
  ASSERT_EQ(result.status, 0);
  const FlashOptions& opt = modes.options;
  EXPECT_EQ(opt.flashFilePath, "/pkg");
  EXPECT_EQ(opt.flashUUid, "job7");
  EXPECT_EQ(opt.flashPortPath, (base::PortPath{1, 4, 2}));
  EXPECT_EQ(opt.tcpAddress, "h:1");
  EXPECT_EQ(opt.flashConfig, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(opt.flashPartitionFiles, (std::vector<std::string>{"t.json"}));
  // No option on this command line supplies a serial, so the field stays absent; the device is
  // given by its port path alone.
  EXPECT_EQ(opt.flashSerial, std::nullopt);
  EXPECT_TRUE(opt.rebootAfter);
  EXPECT_EQ(opt.cmd, std::nullopt);
}

TEST(EntryOptions, DefaultsForPathIdAndPort) {
  RecordingModes modes;
  modes.asked_port = "2-7";
  ASSERT_EQ(run(modes, {}).status, 0);
  // Without -path the job works on the current directory.
  EXPECT_EQ(modes.options.flashFilePath, std::filesystem::current_path().string());
  // Without -port the answer from the prompt is used, parsed in the same way: "2-7" becomes {2,
  // 7}.
  EXPECT_EQ(modes.options.flashPortPath, (base::PortPath{2, 7}));
  // An identifier is made up when -id is missing; its length is the part that can be compared.
  EXPECT_EQ(modes.options.flashUUid.size(), 16u);
  EXPECT_EQ(port_text(modes.options.flashPortPath), "2-7");
  // A list that was not given stays absent and does not turn into an empty one.
  EXPECT_EQ(modes.options.flashConfig, std::nullopt);
}

TEST(EntryOptions, CommandOptionsReachTheSingleCommandMode) {
  RecordingModes modes;
  ASSERT_EQ(run(modes, {"-cmd", "reboot", "-port", "1-3", "-path", "/d"}).status, 0);
  // The command goes through as typed, together with the path and port that a flash job would get.
  EXPECT_EQ(modes.options.cmd, "reboot");
  EXPECT_EQ(modes.options.flashFilePath, "/d");
  EXPECT_EQ(modes.options.flashPortPath, (base::PortPath{1, 3}));
}

TEST(EntryRefusals, BadPortTextStopsBeforeAnyDeviceMode) {
  // The empty text and "-1" both reach the port check as values. A path needs digits on both sides
  // of every dash, so "1--2" and "1-2-" fail, and a sign or a decimal point is refused as well.
  for (const std::string port : {"abc", "", "1--2", "1-2-", "-1", "1-a", "1.5", "+1"}) {
    SCOPED_TRACE("port [" + port + "]");
    RecordingModes modes;
    const EntryRun result = run(modes, {"-port", port});
    EXPECT_EQ(result.status, EXIT_BAD_COMMAND_LINE);
    // The port is checked after the banner and its pause but before a job is made, and a bad port
    // does not fall back to the prompt.
    EXPECT_EQ(result.out, BANNER);
    EXPECT_EQ(modes.calls, (std::vector<std::string>{"pause 200"}));
    EXPECT_EQ(result.err, "orvek-flasher: error: the port '" + port +
                              "' is not a USB port path (whole numbers joined by \"-\", such as 1-2-4)\n");
  }
}

TEST(EntryRefusals, NoAnswerAtThePromptEndsWithStatusOne) {
  RecordingModes modes;
  modes.asked_port = std::nullopt;
  const EntryRun result = run(modes, {"-path", "/p"});
  EXPECT_EQ(result.status, EXIT_NO_PORT_CHOSEN);
  EXPECT_EQ(result.status, 1);
  // The run ends at the prompt: no job is made, so there is nothing to close.
  EXPECT_EQ(modes.calls, (std::vector<std::string>{"pause 200", "ask"}));
  EXPECT_EQ(result.out, BANNER);
  // Unlike a bad port, a missing answer is not reported on the error stream; the status alone
  // tells.
  EXPECT_EQ(result.err, "");
}

TEST(EntryRefusals, BadPortTypedAtThePromptIsRefusedToo) {
  RecordingModes modes;
  modes.asked_port = "my phone";
  const EntryRun result = run(modes, {"-cmd", "getvar all"});
  EXPECT_EQ(result.status, EXIT_BAD_COMMAND_LINE);
  // With -cmd there is no banner and no pause, so the prompt is the first call; the refusal comes
  // before the command would run.
  EXPECT_EQ(modes.calls, (std::vector<std::string>{"ask"}));
  EXPECT_EQ(result.out, "");
}

TEST(EntryRefusals, CommandLineErrorsGoToStandardErrorOnly) {
  RecordingModes modes;
  // --list comes first and is valid, but the whole command line is parsed before a mode is chosen,
  // so the bad level prevents the listing.
  const EntryRun result = run(modes, {"--list", "-gzip_level", "x"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(modes.calls.empty());
  // Searches for fragments, because the full usage text stands between them on the same stream.
  EXPECT_NE(result.err.find("usage: orvek-flasher [-h]"), std::string::npos);
  EXPECT_NE(result.err.find("orvek-flasher: error: argument -gzip_level: invalid int value: 'x'\n"), std::string::npos);
}

TEST(EntryRefusals, HelpGoesToStandardOutput) {
  RecordingModes modes;
  const EntryRun result = run(modes, {"--simulate", "-h"});
  // Help counts as success, unlike a refusal, and keeps the error stream empty.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(modes.calls.empty());
  EXPECT_EQ(result.out.rfind("usage: orvek-flasher", 0), 0u);
}

TEST(EntryUnavailableModes, ReportOnStandardErrorAndExitNonZero) {
  // This test calls run_entry directly, so it has to reset the settings itself.
  settings = Settings{};
  std::ostringstream out;
  std::ostringstream err;
  ModeTable modes = default_modes();
  // One entry of the default table is replaced by a callback that throws, so the outcome does not
  // depend on connected devices.
  modes.dump_all_fastboot_device = [] { throw ModeUnavailable("the device list (--list)"); };
  // run_entry catches the exception and turns it into a status of its own, and the text given to
  // the exception becomes the start of the message.
  EXPECT_EQ(run_entry({"--list"}, "orvek-flasher", modes, out, err), EXIT_MODE_UNAVAILABLE);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "orvek-flasher: the device list (--list) is not available in this build yet\n");
}

}  // namespace
}  // namespace orvek::driver
