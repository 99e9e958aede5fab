// UTF-8 as RFC 3629 defines it. The one decoder of the system: device texts, serials, the
// recipe and every JSON text go through it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace orvek::base {

// Why the bytes at a position are not a UTF-8 sequence, in the order a reader meets them.
enum class Utf8Fault {
  None,
  // A byte that cannot begin a sequence (a continuation byte, 0xC0, 0xC1, 0xF5 and above).
  InvalidStart,
  // The text ends inside the sequence.
  UnexpectedEnd,
  // A byte inside the sequence is not the continuation byte that may stand there.
  InvalidContinuation,
};

// One decoded sequence: its code point and its length in bytes, or the fault (then
// `code_point` and `length` are 0).
struct Utf8Step {
  char32_t code_point = 0;
  std::size_t length = 0;
  Utf8Fault fault = Utf8Fault::None;
};

// Decodes the sequence that starts at `text[pos]` (`pos` < text.size()). Overlong forms,
// surrogates and code points past U+10FFFF are refused: the range of the second byte rules
// them out, as RFC 3629's table does. The bytes after the lead are examined in order, so the
// fault is the first one a reader meets.
Utf8Step decode_utf8(std::string_view text, std::size_t pos);

// The offset of the first byte that does not begin a well-formed sequence, or nothing when
// all of `text` is UTF-8.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

// "invalid start byte", "unexpected end of data", "invalid continuation byte"; "" for none.
const char* utf8_fault_text(Utf8Fault fault);

}  // namespace orvek::base
