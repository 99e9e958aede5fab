#include "driver/console.h"

#include <cmath>

namespace orvek::driver {

void format_show(std::ostream& out, const std::string& key, const std::string& value) {
  out << "$$" << key << "$$" << value << "$$\n" << std::flush;
}

void show_progress(std::ostream& out, int percent) {
  for (int i = 1; i <= percent; ++i) {
    out << "\r刷机总进度: " << i << "%:  ";
    for (int k = 0; k < i / 2; ++k) out << "▓";
    out << std::flush;
  }
}

int round_half_even(double value) {
  const double floor = std::floor(value);
  const double diff = value - floor;
  if (diff < 0.5) return static_cast<int>(floor);
  if (diff > 0.5) return static_cast<int>(floor) + 1;
  return static_cast<int>(std::fmod(floor, 2.0) == 0 ? floor : floor + 1);
}

}  // namespace orvek::driver
