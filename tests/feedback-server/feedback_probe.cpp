// Stands in for a flash job that reports through TcpHandler, so that the feedback client can be
// tested as whole processes: it connects once, reports a start log, LOGS log lines "line N"
// (none unless given), progress 1 to 100, the success log and the result, closes and returns
// from main at once. A report whose send gives false falls back to a plain line, as the job's
// reporting does.
//
//   feedback_probe ADDRESS ID PORT-PATH [LOGS]
#include <iostream>
#include <string>

#include "base/exceptions.h"
#include "driver/tcphandler.h"

namespace {

orvek::base::PortPath parse_port_path(const std::string& text) {
  orvek::base::PortPath path;
  std::size_t start = 0;
  for (;;) {
    const auto dash = text.find('-', start);
    path.push_back(std::stoi(text.substr(start, dash - start)));
    if (dash == std::string::npos) return path;
    start = dash + 1;
  }
}

void report_log(orvek::driver::TcpHandler& feedback, const std::string& text) {
  if (!feedback.send_flash_log(text)) std::cout << text << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: feedback_probe ADDRESS ID PORT-PATH [LOGS]\n";
    return 2;
  }
  orvek::driver::FlashOptions opt;
  opt.tcpAddress = argv[1];
  opt.flashUUid = argv[2];
  opt.flashPortPath = parse_port_path(argv[3]);

  orvek::driver::TcpHandler feedback(opt);
  try {
    feedback.retry_connect();
  } catch (const orvek::base::TcpFeedBackConnectError&) {
    std::cout << "feedback server unreachable\n";
  }
  report_log(feedback, "---》Start flashing the device");
  const int logs = argc > 4 ? std::stoi(argv[4]) : 0;
  for (int line = 1; line <= logs; ++line) report_log(feedback, "line " + std::to_string(line));
  for (int progress = 1; progress <= 100; ++progress) {
    if (!feedback.send_progress(progress)) std::cout << "progress " << progress << '\n';
  }
  report_log(feedback, "---》Successful flashing!");
  feedback.send_flash_result(orvek::base::Result::success);
  feedback.close();
  std::cout << "<-------------flash over ---------------->" << std::endl;
  return 0;
}
