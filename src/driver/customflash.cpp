#include "driver/customflash.h"

#include <stdexcept>
#include <vector>

#include "driver/config.h"
#include "driver/failurehint.h"
#include "driver/jobparts.h"
#include "driver/resulttext.h"

namespace orvek::driver {

namespace {

constexpr const char* WHITE_SPACE = " \t\n\r\f\v";

std::string Trim(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(WHITE_SPACE);
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(WHITE_SPACE) - begin + 1);
}

// Cut at every single space, so that two spaces give an empty word between them.
std::vector<std::string> SplitAtSpaces(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t space; (space = text.find(' ', start)) != std::string::npos; start = space + 1) {
    words.push_back(text.substr(start, space - start));
  }
  // Empty text still yields one empty word, so try_execute can read the first word without a
  // check.
  words.push_back(text.substr(start));
  return words;
}

// Words from `first` on, joined with single spaces and trimmed.
std::string JoinFrom(const std::vector<std::string>& words, std::size_t first) {
  std::string joined;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (i > first) joined += ' ';
    joined += words[i];
  }
  // Empty words put the repeated blanks back, so a run of spaces inside a file name survives the
  // split; only the ends are trimmed.
  return Trim(joined);
}

constexpr std::int64_t SESSION_DEFAULT_TIMEOUT_MS = 60000;
constexpr std::int64_t SESSION_SIMPLE_TIMEOUT_MS = 10000;

}  // namespace

std::string result_text(const fastboot::OperationResult& result) {
  switch (result.kind) {
    case fastboot::OperationResult::Kind::Text: return result.value;
    case fastboot::OperationResult::Kind::Bytes: return bytes_literal(result.value);
    case fastboot::OperationResult::Kind::None: break;
  }
  return "None";
}

FastbootCmdProxy::FastbootCmdProxy(FlashOptions options, std::ostream& out, std::ostream& err)
    : _opt(std::move(options)), out_(out), err_(err) {}

// Has to run before try_execute, which uses the session without testing the pointer.
void FastbootCmdProxy::_init_fastboot() { _fastboot_act = make_device_session(_opt, settings.simulate); }

fastboot::ProgressCallback FastbootCmdProxy::progress_printer() {
  // The callback holds `this`, so it must not be called after the proxy is gone.
  return [this](double fraction) { out_ << shortest_double_text(fraction) << "\n" << std::flush; };
}

fastboot::OperationResult FastbootCmdProxy::try_execute() {
  const std::string given = _opt.cmd.value_or("");
  const std::vector<std::string> words = SplitAtSpaces(Trim(given));
  const std::string& name = words[0];
  if (name == "flash") {
    if (words.size() < 3) throw std::runtime_error("cmd error");
    return _fastboot_act->fastboot_flash(words[1], JoinFrom(words, 2), nullptr, progress_printer(), std::nullopt,
                                         SESSION_DEFAULT_TIMEOUT_MS);
  }
  // With no further words this is empty, and the command still goes to the session.
  const std::string argument = JoinFrom(words, 1);
  if (name == "stage") {
    return _fastboot_act->fastboot_stage(argument, progress_printer(), nullptr, SESSION_DEFAULT_TIMEOUT_MS);
  }
  if (name == "oem") {
    return fastboot::OperationResult::text(_fastboot_act->fastboot_oem(argument, SESSION_SIMPLE_TIMEOUT_MS, nullptr));
  }
  if (name == "getvar") {
    return fastboot::OperationResult::text(
        _fastboot_act->fastboot_getvar(argument, nullptr, SESSION_SIMPLE_TIMEOUT_MS));
  }
  if (name == "continue") return _fastboot_act->fastboot_continue(nullptr);
  // An absent or blank command ends here too, as its first word is empty.
  throw std::runtime_error("unknown command  " + given);
}

void FastbootCmdProxy::execute() {
  try {
    _init_fastboot();
    const std::string text = result_text(try_execute());
    out_ << "res=" << text << "%%" << std::flush;
  } catch (const std::exception& failure) {
    out_ << std::flush;
    explain_failure(failure, err_, _opt.flashPortPath, fastboot_port_texts);
    err_ << "execute cmd error: " << failure.what() << std::flush;
  }
}

}  // namespace orvek::driver
