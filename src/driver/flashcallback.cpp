#include "driver/flashcallback.h"

#include <algorithm>

#include "base/consoletext.h"
#include "driver/console.h"

namespace orvek::driver {
namespace {
constexpr int FULL = 100;
}

namespace {

// A plain line shows the device's control characters (a carriage return, an escape sequence,
// a NUL) as \xNN, so that no text can overwrite or recolour the lines before it; line
// breaks and tabs stay.
std::string visible_controls(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7f) {
      static const char* const DIGITS = "0123456789abcdef";
      out += "\\x";
      out += DIGITS[byte >> 4];
      out += DIGITS[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void FlashCallBack::text_report(const char* key, const std::string& text, bool sent) {
  if (!feedback_)
    format_show(out_, key, text);
  else if (!sent)
    out_ << (base::console_safe(visible_controls(text)) + "\n");
}

void FlashCallBack::info_cb(const std::string& text) {
  text_report("info", text, feedback_ && feedback_->send_flash_log(text));
}

void FlashCallBack::error_cb(const std::string& text) {
  text_report("error", text, feedback_ && feedback_->send_flash_error_log(text));
}

void FlashCallBack::progress_cb(double fraction, const std::string& id) {
  progress_count_.calculate_progress(id, fraction);
  const int progress = std::min(round_half_even(progress_count_.progress_sum()), FULL - 1);
  // A step that starts over (a retry) takes the sum down with it, possibly below half a
  // percent; 0 would read as a job that has not begun, so the report waits for 1.
  if (progress < 1 || progress == last_progress_) return;
  last_progress_ = progress;
  if (!feedback_) {
    format_show(out_, "progress", std::to_string(progress));
  } else if (!feedback_->send_progress(progress)) {
    show_progress(out_, progress, /*end_line=*/true);
  }
}

void FlashCallBack::progress_over() {
  if (!feedback_)
    format_show(out_, "progress", std::to_string(FULL));
  else
    feedback_->send_progress(FULL);
}

void FlashCallBack::over(base::Result result) {
  if (!feedback_)
    format_show(out_, "result", to_string(result));
  else
    feedback_->send_flash_result(result);
}

}  // namespace orvek::driver
