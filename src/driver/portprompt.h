// The port prompt: when no port is given on the command line, a person at the terminal picks
// one of the fastboot devices by number, or types a port text. Everything goes to standard
// error; standard output stays for the job's own lines.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "usb/devicelist.h"

namespace orvek::driver {

struct PortEntry {
  std::string port;         // "1-4", the form "-port" takes
  std::string description;  // the id text, " SER=", the serial
  std::string hwid;         // "fastboot VID:PID=0x18d1:0x4ee0"
};

// "fastboot VID:PID=" and the ids in lower-case hex with 0x and no leading zeros.
std::string fastboot_id_text(int vendor_id, int product_id);

// One entry per record whose serial could be read, in listing order: a device nobody can
// tell from the others is not one to pick knowingly.
std::vector<PortEntry> port_entries(const std::vector<usb::DeviceRecord>& records);

// The prompt's dialogue over `entries` on `in` and `out`: the sorted, numbered list, then the
// question until the answer is a number in range or not a number at all. Returns the chosen
// port text (a typed text unchanged, an empty line as ""), or nothing at the end of `in`.
std::optional<std::string> choose_port(std::vector<PortEntry> entries, std::istream& in, std::ostream& out);

// choose_port over the fastboot devices on the bus. At the end of `in` writes a message on
// `out` and gives nothing.
std::optional<std::string> ask_for_port(std::istream& in, std::ostream& out);

}  // namespace orvek::driver
