// Feeds the sizes of a transfer's writes to a progress callback as a running sum.
#pragma once

#include <cstdint>

#include "base/diaglog.h"
#include "fastboot/fastbootmessage.h"

namespace orvek::fastboot {

// The wire protocol's diagnostic channel.
inline constexpr base::DiagnosticChannel FASTBOOT_LOG{"fastboot"};

class ProgressTracker {
 public:
  // Starts at 0 of `total`. The tracker keeps a copy of `callback`.
  ProgressTracker(std::uint64_t total, TransferProgressCallback callback)
      : total_(total), callback_(std::move(callback)) {}

  // Adds `bytes` to the running sum and calls the callback with (sum, total). A throw from
  // the callback is written at error level to the "fastboot" channel and swallowed; later
  // calls still reach the callback.
  void Add(std::uint64_t bytes);

 private:
  std::uint64_t sent_ = 0;
  std::uint64_t total_;
  TransferProgressCallback callback_;
};

}  // namespace orvek::fastboot
