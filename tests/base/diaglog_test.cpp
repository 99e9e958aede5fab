// The diagnostic log keeps warnings and errors, bare, and hands them to the sink installed.
#include "base/diaglog.h"

#include <gtest/gtest.h>

#include "support/recordinglog.h"

namespace orvek::base {
namespace {

constexpr DiagnosticChannel TRANSPORT_LOG{"android_usb"};

TEST(DiagnosticChannel, WarningsAndErrorsReachTheSinkBare) {
  testing::RecordingLog log;
  TRANSPORT_LOG.Info("dropped info");
  TRANSPORT_LOG.Write(LogLevel::Debug, "dropped debug");
  TRANSPORT_LOG.Warning("Kernel driver not found for interface: 0.");
  GENERAL_LOG.Error("an error");
  GENERAL_LOG.Info("Got something from device");
  EXPECT_EQ(log.lines(), "Kernel driver not found for interface: 0.\nan error\n");
}

TEST(DiagnosticChannel, WithoutASinkRecordsAreDropped) {
  DiagnosticSink previous = set_diagnostic_sink(nullptr);
  GENERAL_LOG.Error("nobody hears this");
  {
    testing::RecordingLog log;
    GENERAL_LOG.Error("heard");
    EXPECT_EQ(log.lines(), "heard\n");
  }
  // The recording sink gave back the empty one it replaced.
  EXPECT_FALSE(set_diagnostic_sink(std::move(previous)));
}

}  // namespace
}  // namespace orvek::base
