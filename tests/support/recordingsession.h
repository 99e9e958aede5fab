// A device session for unit tests: records every call as one line of text and answers from a
// script; an answer that starts with "!" is thrown instead, as the real session's failures are.
#pragma once

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "fastboot/devicesession.h"

namespace orvek::testing {

class RecordingSession : public fastboot::DeviceSession {
 public:
  // Answers handed out in order; when they run out, every operation answers "OKAY-default".
  std::deque<std::string> answers;
  // Fractions that flash and stage report before answering.
  std::vector<double> progress_steps;
  // Texts that every operation passes to its info callback before answering.
  std::vector<std::string> info_texts;
  std::vector<std::string> calls;
  int close_count = 0;

  fastboot::OperationResult fastboot_flash(const std::string& partition, const std::string& file,
                                           const fastboot::InfoCallback& info_back,
                                           const fastboot::ProgressCallback& progress_callback,
                                           std::optional<int> gzip_level, std::int64_t timeout_ms) override {
    calls.push_back("flash " + partition + " " + file + " gzip=" + (gzip_level ? std::to_string(*gzip_level) : "none") +
                    " timeout=" + std::to_string(timeout_ms));
    report(info_back, progress_callback);
    return fastboot::OperationResult::bytes(answer());
  }
  fastboot::OperationResult fastboot_stage(const std::string& source_file,
                                           const fastboot::ProgressCallback& progress_back,
                                           const fastboot::InfoCallback& info_back, std::int64_t timeout_ms) override {
    calls.push_back("stage " + source_file + " timeout=" + std::to_string(timeout_ms));
    report(info_back, progress_back);
    return fastboot::OperationResult::bytes(answer());
  }
  std::string fastboot_oem(const std::string& cmd, std::int64_t timeout_us,
                           const fastboot::InfoCallback& info_cb) override {
    calls.push_back("oem " + cmd + " timeout=" + std::to_string(timeout_us) + (info_cb ? " info" : " noinfo"));
    report(info_cb, nullptr);
    return answer();
  }
  std::string fastboot_getvar(const std::string& cmd, const fastboot::InfoCallback& info_cb,
                              std::int64_t timeout_ms) override {
    calls.push_back("getvar " + cmd + " timeout=" + std::to_string(timeout_ms));
    report(info_cb, nullptr);
    return answer();
  }
  std::string fastboot_command(const std::string& command, std::int64_t timeout_ms,
                               const fastboot::InfoCallback& info_cb) override {
    calls.push_back("command " + command + " timeout=" + std::to_string(timeout_ms) + (info_cb ? " info" : " noinfo"));
    report(info_cb, nullptr);
    return answer();
  }
  fastboot::OperationResult fastboot_continue(const fastboot::InfoCallback& info_back) override {
    calls.push_back("continue");
    report(info_back, nullptr);
    return fastboot::OperationResult::bytes(answer());
  }
  fastboot::OperationResult fastboot_reboot() override {
    calls.push_back("reboot");
    return fastboot::OperationResult::bytes(answer());
  }
  void close() override { ++close_count; }

 private:
  void report(const fastboot::InfoCallback& info, const fastboot::ProgressCallback& progress) {
    if (info)
      for (const auto& t : info_texts) info(t);
    if (progress)
      for (double f : progress_steps) progress(f);
  }
  std::string answer() {
    if (answers.empty()) return "OKAY-default";
    std::string a = answers.front();
    answers.pop_front();
    if (!a.empty() && a[0] == '!') throw std::runtime_error(a.substr(1));
    return a;
  }
};

}  // namespace orvek::testing

namespace orvek::testing {

// Hands every call to a RecordingSession that outlives it, so that a test can read what a job
// did after the job has released its session.
class ForwardingSession : public fastboot::DeviceSession {
 public:
  explicit ForwardingSession(RecordingSession& target) : t_(target) {}
  fastboot::OperationResult fastboot_flash(const std::string& partition, const std::string& file,
                                           const fastboot::InfoCallback& info,
                                           const fastboot::ProgressCallback& progress, std::optional<int> gzip_level,
                                           std::int64_t timeout_ms) override {
    return t_.fastboot_flash(partition, file, info, progress, gzip_level, timeout_ms);
  }
  fastboot::OperationResult fastboot_stage(const std::string& source_file, const fastboot::ProgressCallback& progress,
                                           const fastboot::InfoCallback& info, std::int64_t timeout_ms) override {
    return t_.fastboot_stage(source_file, progress, info, timeout_ms);
  }
  std::string fastboot_oem(const std::string& cmd, std::int64_t timeout_us,
                           const fastboot::InfoCallback& info) override {
    return t_.fastboot_oem(cmd, timeout_us, info);
  }
  std::string fastboot_getvar(const std::string& cmd, const fastboot::InfoCallback& info,
                              std::int64_t timeout_ms) override {
    return t_.fastboot_getvar(cmd, info, timeout_ms);
  }
  std::string fastboot_command(const std::string& command, std::int64_t timeout_ms,
                               const fastboot::InfoCallback& info) override {
    return t_.fastboot_command(command, timeout_ms, info);
  }
  fastboot::OperationResult fastboot_continue(const fastboot::InfoCallback& info) override {
    return t_.fastboot_continue(info);
  }
  fastboot::OperationResult fastboot_reboot() override { return t_.fastboot_reboot(); }
  void close() override { t_.close(); }

 private:
  RecordingSession& t_;
};

}  // namespace orvek::testing
