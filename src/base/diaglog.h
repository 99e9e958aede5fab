// The diagnostic log: named channels whose records below warning level are dropped and whose
// warnings and errors go, as their bare text, to the one sink the process installs (the
// driver's writes each as one line on standard error). Without a sink they are dropped too.
// None of this is part of the console line protocol.
#pragma once

#include <functional>
#include <string_view>

namespace orvek::base {

enum class LogLevel { Debug, Info, Warning, Error };

// Receives the text of each record that is kept. Called under one lock for every channel, so
// never by two threads at once; it must not write to the log itself.
using DiagnosticSink = std::function<void(std::string_view text)>;

// Installs `sink` for every channel (an empty one drops every record) and gives back the one
// it replaces.
DiagnosticSink set_diagnostic_sink(DiagnosticSink sink);

class DiagnosticChannel {
 public:
  explicit constexpr DiagnosticChannel(std::string_view name) : name_(name) {}

  std::string_view name() const { return name_; }

  // Hands `text` to the sink when `level` is Warning or Error; drops it otherwise. Safe to
  // call from any thread; never throws (a sink that throws loses that record).
  void Write(LogLevel level, std::string_view text) const;

  void Info(std::string_view text) const { Write(LogLevel::Info, text); }
  void Warning(std::string_view text) const { Write(LogLevel::Warning, text); }
  void Error(std::string_view text) const { Write(LogLevel::Error, text); }

 private:
  std::string_view name_;
};

// The process's general log, for records that belong to no named channel.
inline constexpr DiagnosticChannel GENERAL_LOG{""};

}  // namespace orvek::base
