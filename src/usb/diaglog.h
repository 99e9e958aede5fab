// The diagnostic log: named channels whose records below warning level are dropped and whose
// warnings and errors reach standard error as their bare text, one line each. The process
// configures nothing else; none of this is part of the console line protocol.
#pragma once

#include <string_view>

namespace orvek::usb {

enum class LogLevel { Debug, Info, Warning, Error };

class DiagnosticChannel {
 public:
  explicit constexpr DiagnosticChannel(std::string_view name) : name_(name) {}

  std::string_view name() const { return name_; }

  // Writes `text` and a line end to standard error when `level` is Warning or Error;
  // drops it otherwise. Safe to call from any thread; never throws.
  void Write(LogLevel level, std::string_view text) const;

  void Info(std::string_view text) const { Write(LogLevel::Info, text); }
  void Warning(std::string_view text) const { Write(LogLevel::Warning, text); }
  void Error(std::string_view text) const { Write(LogLevel::Error, text); }

 private:
  std::string_view name_;
};

// The process's general log, for records that belong to no named channel.
inline constexpr DiagnosticChannel GENERAL_LOG{""};
// The transport's channel.
inline constexpr DiagnosticChannel ANDROID_USB_LOG{"android_usb"};

}  // namespace orvek::usb
