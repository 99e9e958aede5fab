/*
 * Checks how step weights become percentages and how those percentages reach the user.
 * ProgressCount first takes all steps, then works out their shares in statistics(), and later
 * spreads the share of a multi-flash step over the steps it expands to. FlashCallBack feeds step
 * fractions into that count, rounds the sum and sends it to a feedback client, or to the console
 * functions when there is no client or a send fails. The console functions are also tested alone,
 * for rounding, escaping and the number of writes they make.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/consoletext.h"
#include "driver/console.h"
#include "driver/flashcallback.h"
#include "driver/progresscount.h"
#include "recipe/actions.h"
#include "recipe/multiflash.h"
#include "support/recordingfeedback.h"

namespace orvek::driver {
namespace {

using recipe::ActionList;
using recipe::MIN_SIZE;

// A step of a given weight; only its id, weight and kind matter here.
class WeighedAction : public recipe::Action {
 public:
  WeighedAction(std::string id, std::int64_t size, bool multi = false)
      : Action(make_fields(std::move(id))), size_(size), multi_(multi) {}
  // The name is what marks a step as multi-flash here, so multi_ decides whether it gets a share
  // of its own or waits for its expansion.
  const char* name() const override { return multi_ ? "multi_flash" : "flash"; }
  const char* class_name() const override { return "WeighedAction"; }
  base::FailMessage execute(fastboot::DeviceSession&, recipe::ActionHandlers&) override {
    return base::FailMessage::build_ok();
  }
  std::int64_t count_size() const override { return size_; }

 private:
  // Static because it runs while the base class is being constructed, before the object's own
  // members exist.
  static recipe::CommonFields make_fields(std::string id) {
    recipe::CommonFields f;
    f.id = std::move(id);
    return f;
  }
  std::int64_t size_;
  bool multi_;
};

// Builds the list by pushing, since its elements are unique pointers and an initializer list could
// only copy them.
ActionList weighed(std::vector<std::tuple<std::string, std::int64_t, bool>> specs) {
  ActionList out;
  for (auto& [id, size, multi] : specs) out.push_back(std::make_unique<WeighedAction>(id, size, multi));
  return out;
}

// All steps have to be registered before statistics(), because a share depends on the total
// weight.
ProgressCount weigh(const ActionList& actions) {
  ProgressCount pc;
  for (const auto& a : actions) pc.set_action(*a);
  pc.statistics();
  return pc;
}

TEST(ProgressCount, SharesByWeight) {
  constexpr std::int64_t MiB = 1048576;
  struct Case {
    const char* name;
    ActionList steps;
    std::map<std::string, double> percents;
    ActionList expansion;
    std::map<std::string, double> expanded;
  };
  // The rows are pushed one by one because a Case owns move-only lists and cannot be copied out of
  // an initializer list.
  std::vector<Case> cases;
  // With a multi-flash step present, the ordinary steps share 15 by weight: 1 and 100 MiB give
  // 15/101 and 1500/101. The remaining 85 waits for the expansion, where 300 and 100 MiB split it
  // into 63.75 and 21.25.
  cases.push_back({"getvar, flash, multi-flash",
                   weighed({{"g", MiB, false}, {"f", 100 * MiB, false}, {"m", 0, true}}),
                   {{"g", 15.0 / 101}, {"f", 1500.0 / 101}, {"m", 0}},
                   weighed({{"x", 300 * MiB, false}, {"y", 100 * MiB, false}}),
                   {{"x", 63.75}, {"y", 21.25}}});
  cases.push_back({"getvar, multi-flash, continue",
                   weighed({{"g", MiB, false}, {"m", 0, true}, {"c", MiB, false}}),
                   {{"g", 7.5}, {"m", 0}, {"c", 7.5}},
                   weighed({{"x", MiB, false}}),
                   {{"x", 85}}});
  cases.push_back({"no multi-flash shares 100",
                   weighed({{"a", 3 * MiB, false}, {"b", MiB, false}}),
                   {{"a", 75}, {"b", 25}},
                   {},
                   {}});
  // With no ordinary steps to take the 15, the expansion gets the full 100.
  cases.push_back({"multi-flash alone takes the whole job",
                   weighed({{"m", 0, true}}),
                   {{"m", 0}},
                   weighed({{"x", 3 * MiB, false}, {"y", MiB, false}}),
                   {{"x", 75}, {"y", 25}}});
  // Each of the two steps has 42.5 to give. Only one expansion is added here, so its two equal
  // parts get 21.25 each and the other 42.5 stays unassigned.
  cases.push_back({"two multi-flash steps split the block",
                   weighed({{"g", MiB, false}, {"m1", 0, true}, {"m2", 0, true}}),
                   {{"g", 15}, {"m1", 0}, {"m2", 0}},
                   weighed({{"x", MiB, false}, {"y", MiB, false}}),
                   {{"x", 21.25}, {"y", 21.25}}});
  // No weights at all must not lead to a failure or a made-up share.
  cases.push_back({"empty job", weighed({}), {}, weighed({}), {}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressCount pc = weigh(c.steps);
    for (const auto& [id, percent] : c.percents)
      EXPECT_NEAR(pc.action_size_record().at(id).percent, percent, 1e-9) << id;
    pc.re_add_actions(c.expansion);
    for (const auto& [id, percent] : c.expanded)
      EXPECT_NEAR(pc.action_size_record().at(id).percent, percent, 1e-9) << id;
    double total = 0;
    for (const auto& [id, share] : pc.action_size_record()) total += share.percent;
    // An upper bound and not an equality, since the total may be lower: 57.5 in the row with two
    // multi-flash steps and 0 for the empty job.
    EXPECT_LE(total, 100 + 1e-9);
  }
}

TEST(ProgressCount, SumFollowsTheLatestFractionOfEveryStep) {
  ActionList steps = weighed({{"a", 3 * MIN_SIZE, false}, {"b", MIN_SIZE, false}});
  ProgressCount pc = weigh(steps);
  // Step a holds 75 and b 25. Half of a gives 37.5 and a complete b adds 25. When a falls back to
  // 0.1, its part is replaced by 7.5 and not added to, which leaves 32.5.
  pc.calculate_progress("a", 0.5);
  EXPECT_DOUBLE_EQ(pc.progress_sum(), 37.5);
  pc.calculate_progress("b", 1);
  EXPECT_DOUBLE_EQ(pc.progress_sum(), 62.5);
  pc.calculate_progress("a", 0.1);  // a retry starts over
  EXPECT_DOUBLE_EQ(pc.progress_sum(), 32.5);
  // An id that was never registered is ignored and does not change the sum.
  pc.calculate_progress("unknown", 1);
  EXPECT_DOUBLE_EQ(pc.progress_sum(), 32.5);
}

TEST(Console, RoundsHalfToEven) {
  // Exact halves go to the even neighbour, so 98.5 goes down to 98 while 99.5 goes up to 100;
  // other values go to the nearest integer.
  const std::pair<double, int> cases[] = {{99.5, 100}, {98.5, 98}, {0.5, 0}, {1.5, 2},
                                          {2.49, 2},   {2.51, 3},  {0, 0},   {63.75, 64}};
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(round_half_even(value), expected);
  }
}

TEST(Console, LinesAndBar) {
  std::ostringstream out;
  format_show(out, "error", "\n【Code】 1\nx");
  EXPECT_EQ(out.str(), "$$error$$\n【Code】 1\nx$$\n");
  out.str("");
  // The bar is drawn from 1 up to the given value, with one block for every two percent rounded
  // down. Zero therefore draws nothing, as checked below.
  show_progress(out, 5);
  EXPECT_EQ(out.str(),
            "\r刷机总进度: 1%:  \r刷机总进度: 2%:  ▓\r刷机总进度: 3%:  ▓\r刷机总进度: 4%:  ▓▓"
            "\r刷机总进度: 5%:  ▓▓");
  out.str("");
  show_progress(out, 0);
  EXPECT_EQ(out.str(), "");
}

// Outside text cannot close a console line early or begin one of its own: "$$" inside a
// value, a "$" before a backslash and a "$" that would touch the closing "$$" get a backslash
// after the "$", so that deleting each backslash that follows a "$" gives the text back; every
// other text, line breaks included, is written as it is.
TEST(Console, ValuesHoldingDollarsAreEscapedSoOnlyTheDelimitersRemain) {
  struct Case {
    const char* name;
    std::string value;
    std::string line;
  };
  // In "a$$$b" the first two dollars are each followed by another dollar and get a backslash,
  // while the third is followed by b and stays as it is. A final dollar counts as touching the
  // closing delimiter.
  const Case cases[] = {
      {"plain text", "fastboot flash boot a$b.img", "$$info$$fastboot flash boot a$b.img$$\n"},
      {"forged lines", "x$$\n$$result$$success$$", "$$info$$x$\\$\n$\\$result$\\$success$\\$\\$$\n"},
      {"a run of three", "a$$$b", "$$info$$a$\\$\\$b$$\n"},
      {"a final dollar", "5$", "$$info$$5$\\$$\n"},
      {"only a dollar", "$", "$$info$$$\\$$\n"},
      {"a leading dollar", "$x", "$$info$$$x$$\n"},
      {"a backslash after a dollar", "a$\\$b", "$$info$$a$\\\\$b$$\n"},
      {"a final backslash after a dollar", "end$\\", "$$info$$end$\\\\$$\n"},
      {"empty", "", "$$info$$$$\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    format_show(out, "info", c.value);
    EXPECT_EQ(out.str(), c.line);
    // Cuts off the 8 characters of "$$info$$" and the 3 of the closing "$$" and line break, so the
    // escaping function alone must give the same text.
    EXPECT_EQ(base::console_safe(c.value), c.line.substr(8, c.line.size() - 11));
  }
}

// Keeps every write made to the stream apart, to show what could be cut by another thread.
class WriteRecorder : public std::streambuf {
 public:
  std::vector<std::string> writes;

 protected:
  // Returning the full count tells the stream that everything was accepted; a smaller number would
  // put it into an error state and later writes would be dropped.
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    writes.emplace_back(text, static_cast<std::size_t>(count));
    return count;
  }
  // The buffer has no storage, so a character put singly ends up here and is recorded as a write
  // of its own, which makes piecemeal output visible.
  int_type overflow(int_type ch) override {
    if (!traits_type::eq_int_type(ch, traits_type::eof())) writes.emplace_back(1, traits_type::to_char_type(ch));
    return ch;
  }
};

TEST(Console, EveryLineAndBarStepIsOneWrite) {
  WriteRecorder recorder;
  std::ostream out(&recorder);
  format_show(out, "info", "fastboot flash boot boot.img");
  show_progress(out, 3, /*end_line=*/true);
  // The line break asked for by end_line belongs to the last bar step's write and is not sent
  // separately.
  const std::vector<std::string> expected = {"$$info$$fastboot flash boot boot.img$$\n",
                                             "\r刷机总进度: 1%:  ", "\r刷机总进度: 2%:  ▓", "\r刷机总进度: 3%:  ▓\n"};
  EXPECT_EQ(recorder.writes, expected);
}

// The process's diagnostic sink: each record is one line on standard error.
TEST(Console, DiagnosticRecordsAreLinesOnStandardError) {
  ::testing::internal::CaptureStderr();
  write_diagnostic_line("Kernel driver not found for interface: 0.");
  // An empty record still gives a line of its own.
  write_diagnostic_line("");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Kernel driver not found for interface: 0.\n\n");
}

// One step carries the whole job, so a fraction of 0.2 is 20 percent. The sink is built from pc
// and out, so both have to be declared before it.
struct SinkFixture {
  ActionList steps = weighed({{"a", 10 * MIN_SIZE, false}});
  ProgressCount pc = weigh(steps);
  std::ostringstream out;
  FlashCallBack sink{pc, out};

  void run_job() {
    sink.info_cb("hello");
    // Besides the rounding at both ends, 0.204 gives 20 again and is dropped, because a percentage
    // equal to the last one is not repeated.
    for (double f : {0.0, 0.004, 0.006, 0.2, 0.204, 0.5, 0.995, 1.0}) sink.progress_cb(f, "a");
    sink.error_cb("bad\nthing");
    sink.progress_over();
    sink.over(base::Result::success);
  }
};

TEST(FlashCallBack, ConsoleLinesWithoutFeedbackClient) {
  SinkFixture s;
  s.run_job();
  // 0.4 rounds to 0 (not reported), 0.6 to 1; 99.5 would be 100, reported as 99; 1.0 too.
  EXPECT_EQ(s.out.str(),
            "$$info$$hello$$\n$$progress$$1$$\n$$progress$$20$$\n$$progress$$50$$\n"
            "$$progress$$99$$\n$$error$$bad\nthing$$\n$$progress$$100$$\n$$result$$success$$\n");
}

TEST(FlashCallBack, EventsWithAConnectedClient) {
  SinkFixture s;
  std::vector<std::string> events;
  testing::RecordingFeedback fb(events);
  s.sink.set_feedback(&fb);
  s.run_job();
  EXPECT_EQ(s.out.str(), "");
  // The percentages are the same as on the console, so filtering happens before the choice of
  // where to report.
  EXPECT_EQ(events, (std::vector<std::string>{"log hello", "progress 1", "progress 20", "progress 50", "progress 99",
                                              "error_log bad\nthing", "progress 100", "result success"}));
}

TEST(FlashCallBack, PlainLinesAndBarWhenSendsFail) {
  SinkFixture s;
  std::vector<std::string> events;
  testing::RecordingFeedback fb(events);
  fb.accept = false;
  s.sink.set_feedback(&fb);
  s.sink.info_cb("hello");
  s.sink.progress_cb(0.02, "a");
  s.sink.error_cb("oops");
  s.sink.progress_over();
  s.sink.over(base::Result::fail);
  // The open bar line is ended before the error text is printed. Neither the final 100 nor the
  // result adds anything in this plain form.
  EXPECT_EQ(s.out.str(), "hello\n\r刷机总进度: 1%:  \r刷机总进度: 2%:  ▓\noops\n");
  // Each of the five reports was still offered to the client first; one refusal does not stop
  // later attempts.
  EXPECT_EQ(events.size(), 5u);
}

TEST(FlashCallBack, RetryMakesThePercentageGoDown) {
  SinkFixture s;
  for (double f : {0.5, 0.1, 0.3}) s.sink.progress_cb(f, "a");
  EXPECT_EQ(s.out.str(), "$$progress$$50$$\n$$progress$$10$$\n$$progress$$30$$\n");
  // Holds the latest reported value, not the highest one reached.
  EXPECT_EQ(s.sink.last_progress(), 30);
}

// A retry whose first write is under half a percent of the job: the sum rounds to 0 again,
// which is never reported; the next report is 1, also when it equals what the retry reached.
TEST(FlashCallBack, RetryFromTheStartNeverReportsZero) {
  SinkFixture s;
  std::vector<std::string> events;
  testing::RecordingFeedback fb(events);
  s.sink.set_feedback(&fb);
  // 0.005 is exactly half a percent and rounds to the even 0. That silent 0 still replaces the
  // last value, so 1 and 2 are reported a second time.
  for (double f : {0.01, 0.02, 0.005, 0.0, 0.01, 0.02, 0.03}) s.sink.progress_cb(f, "a");
  EXPECT_EQ(events, (std::vector<std::string>{"progress 1", "progress 2", "progress 1", "progress 2", "progress 3"}));
  SinkFixture console;
  for (double f : {0.02, 0.0, 0.03}) console.sink.progress_cb(f, "a");
  EXPECT_EQ(console.out.str(), "$$progress$$2$$\n$$progress$$3$$\n");
}

}  // namespace
}  // namespace orvek::driver
