/*
 * Draws letters from a pseudo-random engine that each thread seeds once, on its first call, so
 * threads share no state and need no lock.
 */
#include "driver/randomstr.h"

#include <random>
#include <string_view>

namespace orvek::driver {

std::string get_random_str(std::size_t length) {
  static constexpr std::string_view LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, LETTERS.size() - 1);
  std::string text;
  text.reserve(length);
  for (std::size_t i = 0; i < length; ++i) text += LETTERS[pick(engine)];
  return text;
}

}  // namespace orvek::driver
