// The port prompt: when no port is given on the command line, a person at the terminal picks
// one of the fastboot devices by number, or types a port text. Everything goes to standard
// error; standard output stays for the job's own lines.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvek::usb {

struct PortEntry {
  std::string port;         // "1-4", the form "-port" takes
  std::string description;  // the id text, " SER=", the serial
  std::string hwid;         // "fastboot VID:PID=0x18d1:0x4ee0"
};

inline constexpr int EXIT_NO_PORT_CHOSEN = 1;

// "fastboot VID:PID=" and the ids in lower-case hex with 0x and no leading zeros.
std::string FastbootIdText(int vendor_id, int product_id);

// One entry per fastboot device, in listing order. A device whose details (its serial
// included) cannot be read is left out; a bus that cannot be listed gives no entries.
std::vector<PortEntry> list_fastboot_port();

// The prompt's dialogue over `entries` on `in` and `out`: the sorted, numbered list, then the
// question until the answer is a number in range or not a number at all. Returns the chosen
// port text (a typed text unchanged, an empty line as ""), or nothing at the end of `in`.
std::optional<std::string> ChoosePort(std::vector<PortEntry> entries, std::istream& in,
                                      std::ostream& out);

// ChoosePort over the fastboot devices on standard input and standard error. At the end of
// standard input writes a message on standard error and ends the process with
// EXIT_NO_PORT_CHOSEN.
std::string ask_for_port();

}  // namespace orvek::usb
