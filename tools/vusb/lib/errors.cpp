// Error names and texts as libusb documents them.
#include <libusb.h>

namespace {

// Both texts are string literals, so the pointers handed to callers stay valid and must not be
// freed.
struct ErrorText {
  int code;
  const char* name;
  const char* text;
};

// Searched by value, so the order is free. Code 0 carries two names because success and a
// completed transfer share that value.
constexpr ErrorText kErrors[] = {
    {LIBUSB_SUCCESS, "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED", "Success"},
    {LIBUSB_ERROR_IO, "LIBUSB_ERROR_IO", "Input/Output Error"},
    {LIBUSB_ERROR_INVALID_PARAM, "LIBUSB_ERROR_INVALID_PARAM", "Invalid parameter"},
    {LIBUSB_ERROR_ACCESS, "LIBUSB_ERROR_ACCESS", "Access denied (insufficient permissions)"},
    {LIBUSB_ERROR_NO_DEVICE, "LIBUSB_ERROR_NO_DEVICE", "No such device (it may have been disconnected)"},
    {LIBUSB_ERROR_NOT_FOUND, "LIBUSB_ERROR_NOT_FOUND", "Entity not found"},
    {LIBUSB_ERROR_BUSY, "LIBUSB_ERROR_BUSY", "Resource busy"},
    {LIBUSB_ERROR_TIMEOUT, "LIBUSB_ERROR_TIMEOUT", "Operation timed out"},
    {LIBUSB_ERROR_OVERFLOW, "LIBUSB_ERROR_OVERFLOW", "Overflow"},
    {LIBUSB_ERROR_PIPE, "LIBUSB_ERROR_PIPE", "Pipe error"},
    {LIBUSB_ERROR_INTERRUPTED, "LIBUSB_ERROR_INTERRUPTED", "System call interrupted (perhaps due to signal)"},
    {LIBUSB_ERROR_NO_MEM, "LIBUSB_ERROR_NO_MEM", "Insufficient memory"},
    {LIBUSB_ERROR_NOT_SUPPORTED, "LIBUSB_ERROR_NOT_SUPPORTED",
     "Operation not supported or unimplemented on this platform"},
    {LIBUSB_ERROR_OTHER, "LIBUSB_ERROR_OTHER", "Other error"},
};

// Returns null for a code outside the table; both callers then supply their own fallback text.
const ErrorText* Find(int code) {
  for (const auto& entry : kErrors) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

extern "C" {

// LIBUSB_ERROR_TIMEOUT gives its own name back, while a positive code such as 1 has no entry and
// gives the fallback.
const char* LIBUSB_CALL libusb_error_name(int code) {
  const ErrorText* entry = Find(code);
  return entry ? entry->name : "**UNKNOWN**";
}

// Uses the same lookup for the readable text: LIBUSB_ERROR_TIMEOUT gives "Operation timed out".
const char* LIBUSB_CALL libusb_strerror(int code) {
  const ErrorText* entry = Find(code);
  return entry ? entry->text : "Unknown error";
}

}  // extern "C"
