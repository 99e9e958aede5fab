/*
 * Turns the fastboot device records into menu entries and runs the dialogue that picks one.
 * ask_for_port lists the devices once, port_entries filters and words them, and choose_port sorts,
 * prints and questions. The list is not refreshed while the question repeats, so a number keeps
 * its meaning throughout.
 */
#include "driver/portprompt.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <tuple>

#include "base/portpath.h"

namespace orvek::driver {

namespace {

constexpr std::size_t PORT_COLUMN_WIDTH = 20;
constexpr const char* LIST_HEADING = "--- Available ports:";
constexpr const char* QUESTION = "--- Enter port index or full name: ";
constexpr const char* INVALID_INDEX = "--- Invalid index!";
constexpr const char* END_OF_INPUT = "--- No port chosen: standard input ended. Give the port with -port.";

std::string hex(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return text;
}

// The description between the single quotes: a quote or backslash is escaped and a
// control character becomes \xNN, so each entry stays on one line and reads unambiguously.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    // Unsigned, so that bytes from 0x80 up are not negative: they pass the control test and are
    // copied unchanged, which keeps UTF-8 text intact.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[16];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string menu_line(std::size_t number, const PortEntry& entry) {
  char index[32];
  std::snprintf(index, sizeof index, "%2zu", number);
  std::string port = entry.port;
  // Pads only, never cuts: "1-4" gets 17 spaces, while a port of 20 or more characters stays whole
  // and shifts its description right.
  if (port.size() < PORT_COLUMN_WIDTH) port.append(PORT_COLUMN_WIDTH - port.size(), ' ');
  return std::string("--- ") + index + ": " + port + " " + quoted(entry.description);
}

// The answer as a whole decimal number (blanks around it and a sign allowed), or nothing.
// A number too large for any index reads as one past every index.
std::optional<long long> read_index(const std::string& answer) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::size_t begin = 0;
  std::size_t end = answer.size();
  while (begin < end && blank(answer[begin])) ++begin;
  while (end > begin && blank(answer[end - 1])) --end;
  bool negative = false;
  if (begin < end && (answer[begin] == '+' || answer[begin] == '-')) {
    negative = answer[begin] == '-';
    ++begin;
  }
  // Nothing is left for an empty answer, blanks alone or a bare sign; these count as text, not as
  // an index.
  if (begin == end) return std::nullopt;
  constexpr long long TOO_LARGE = 1'000'000'000;
  long long value = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(answer[i]))) return std::nullopt;
    // Clamping at each digit keeps the product far inside the long long range however long the
    // answer is. The loop still runs to the end, so a letter after many digits makes the whole
    // answer text.
    value = std::min(TOO_LARGE, value * 10 + (answer[i] - '0'));
  }
  return negative ? -value : value;
}

}  // namespace

std::string fastboot_id_text(int vendor_id, int product_id) {
  return "fastboot VID:PID=" + hex(vendor_id) + ":" + hex(product_id);
}

std::vector<PortEntry> port_entries(const std::vector<usb::DeviceRecord>& records) {
  std::vector<PortEntry> entries;
  for (const usb::DeviceRecord& record : records) {
    if (!record.online) continue;
    const std::string hwid = fastboot_id_text(record.vendorId, record.productId);
    entries.push_back({base::port_path_text(record.portPath), hwid + " SER=" + record.serial, hwid});
  }
  return entries;
}

std::optional<std::string> choose_port(std::vector<PortEntry> entries, std::istream& in, std::ostream& out) {
  // Must come before printing, because the menu number is the position in this sorted vector.
  // Ports compare as text, so "1-10" comes before "1-2".
  std::sort(entries.begin(), entries.end(), [](const PortEntry& a, const PortEntry& b) {
    return std::tie(a.port, a.description, a.hwid) < std::tie(b.port, b.description, b.hwid);
  });
  out << "\n" << LIST_HEADING << "\n";
  for (std::size_t i = 0; i < entries.size(); ++i) out << menu_line(i + 1, entries[i]) << "\n";
  for (;;) {
    out << QUESTION << std::flush;
    std::string answer;
    if (!std::getline(in, answer)) return std::nullopt;
    // A line ended by CR LF leaves the CR behind, which would otherwise become part of a typed
    // port text.
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    const auto index = read_index(answer);
    // "1-4" stops being a number at its dash and is returned as a port text, whereas "0" and "-1"
    // are numbers out of range and bring the question back.
    if (!index) return answer;
    if (*index >= 1 && *index <= static_cast<long long>(entries.size())) {
      return entries[static_cast<std::size_t>(*index - 1)].port;
    }
    out << INVALID_INDEX << "\n";
  }
}

std::optional<std::string> ask_for_port(std::istream& in, std::ostream& out) {
  std::optional<std::string> chosen = choose_port(port_entries(usb::get_all_fastboot_device()), in, out);
  if (!chosen) out << "\n" << END_OF_INPUT << "\n" << std::flush;
  return chosen;
}

}  // namespace orvek::driver
