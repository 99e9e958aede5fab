// How values appear in an action's text form and in log lines that list texts: texts quoted,
// absent values as None, booleans as True/False, lists in square brackets.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvek::recipe {

// 'text' in single quotes, or in double quotes when it holds a single quote and no double
// quote; backslash, the chosen quote, tab, line feed, carriage return and other control
// characters are escaped.
std::string quote_text(const std::string& text);
std::string optional_text(const std::optional<std::string>& text);  // quoted, or None
std::string bool_text(bool value);                                  // True or False
// ['a', 'b']
std::string text_list(const std::vector<std::string>& texts);

}  // namespace orvek::recipe
