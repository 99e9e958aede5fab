#include "driver/console.h"

#include <cmath>
#include <cstdio>

#include "base/consoletext.h"

namespace orvek::driver {

// Each line goes out in one write: the image compressor prints its own lines from another
// thread, and a line cut in two would garble the console protocol the controller parses.
void format_show(std::ostream& out, const std::string& key, const std::string& value) {
  out << ("$$" + key + "$$" + base::console_safe(value) + "$$\n") << std::flush;
}

void show_progress(std::ostream& out, int percent, bool end_line) {
  for (int i = 1; i <= percent; ++i) {
    std::string step = "\r刷机总进度: " + std::to_string(i) + "%:  ";
    for (int k = 0; k < i / 2; ++k) step += "▓";
    if (end_line && i == percent) step += "\n";
    out << step << std::flush;
  }
  if (end_line && percent <= 0) out << "\n" << std::flush;
}

void write_diagnostic_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int round_half_even(double value) {
  const double floor = std::floor(value);
  const double diff = value - floor;
  if (diff < 0.5) return static_cast<int>(floor);
  if (diff > 0.5) return static_cast<int>(floor) + 1;
  return static_cast<int>(std::fmod(floor, 2.0) == 0 ? floor : floor + 1);
}

}  // namespace orvek::driver
