// Runs delayed work (a device coming back, a fault due at a given time) on one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vusb {

class Scheduler {
 public:
  Scheduler();
  ~Scheduler();  // drops what has not run yet
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void After(std::chrono::milliseconds delay, std::function<void()> task);

 private:
  void Run();
  std::mutex mu_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vusb
