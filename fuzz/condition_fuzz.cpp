// Parses and evaluates arbitrary skip conditions over a small variable store. The only
// acceptable outcomes are a boolean and base::VarLogicExecuteError; anything else (another
// exception, a crash, a leak, a hang) is a finding.
//
// A recipe near its size limit holds a condition of a hundred thousand operands, far beyond
// what mutation reaches from small seeds. So an input may ask for its middle to be repeated:
// the first byte picks how often (large counts are rare, to keep most runs quick), and the
// text between the first two line breaks is the part repeated.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/exceptions.h"
#include "recipe/condition.h"

namespace {

constexpr std::size_t MAX_CONDITION_BYTES = 4 * 1024 * 1024;  // the recipe's own limit

std::size_t repeat_count(std::uint8_t selector) {
  constexpr std::uint8_t SMALL = 240;
  constexpr std::size_t LARGE_STEP = 6'500;  // up to about 100 000 repeats
  return selector < SMALL ? selector : (selector - SMALL + 1) * LARGE_STEP;
}

std::string expand(std::string_view input) {
  const std::size_t repeats = repeat_count(static_cast<std::uint8_t>(input[0]));
  input.remove_prefix(1);
  const std::size_t first = input.find('\n');
  const std::size_t second = first == std::string_view::npos ? first : input.find('\n', first + 1);
  if (second == std::string_view::npos) return std::string(input);
  const std::string_view middle = input.substr(first + 1, second - first - 1);
  std::string condition(input.substr(0, first));
  for (std::size_t i = 0; i < repeats && condition.size() + middle.size() <= MAX_CONDITION_BYTES; ++i)
    condition += middle;
  condition += input.substr(second + 1);
  return condition;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvek;
  if (size == 0) return 0;
  static const recipe::TempVar store = [] {
    recipe::TempVar s;
    s.set("ok", true);
    s.set("bad", false);
    s.set("size", std::string("64M"));
    s.set("empty", std::string());
    return s;
  }();
  const std::string condition = expand(std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    (void)recipe::evaluate_condition(condition, store);
  } catch (const base::VarLogicExecuteError&) {
  }
  return 0;
}
