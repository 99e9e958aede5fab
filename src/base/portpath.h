// A USB port path: the bus number, then the port numbers from the root hub to the device.
// Its text form is the numbers joined by "-" (1-2-4).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::base {

using PortPath = std::vector<int>;

// The separator of the command line's port text ("-port 1-2-4").
inline constexpr std::string_view PORT_TEXT_SEPARATORS = "-";
// Every separator the transport reads in a port path text ("1.2:3/4,5-6").
inline constexpr std::string_view ANY_PORT_SEPARATOR = ",/:.-";

// A port path text that does not read as numbers separated by the separators allowed.
class PortPathFormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The numbers of `text` split at every character of `separators`, in order, or nothing when
// a piece is empty or not a whole decimal number in the int range (a sign, a blank, a
// letter). When nothing is given back and `bad_piece` is not null, it is set to the first
// such piece (a view into `text`).
std::optional<PortPath> read_port_path(std::string_view text, std::string_view separators,
                                       std::string_view* bad_piece = nullptr);

// read_port_path with every separator the transport reads. Throws PortPathFormatError
// ("invalid port path \"<text>\": \"<piece>\" is not a whole number").
PortPath parse_port_path(std::string_view text);

// "1-2-4": the form the command line reads and the device list writes.
std::string port_path_text(const PortPath& port_path);

// "[1, 2, 4]": the form used to describe a device in messages.
std::string port_path_list_text(const PortPath& port_path);

}  // namespace orvek::base
