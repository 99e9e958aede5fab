// The gzip path: chunks of the buffer size, compressed on a background thread while the
// previous chunk goes down. Waits for the chunk pipeline of the image library.
#include <stdexcept>

#include "fastboot/commands.h"

namespace orvek::fastboot {

void FastbootCommands::FlashFromFileUseGzip(std::string_view, const std::filesystem::path&,
                                            std::uint64_t, const MessageCallback&,
                                            const TransferProgressCallback&, int, int) {
  throw std::runtime_error("gzip chunk flashing is not available in this build yet");
}

}  // namespace orvek::fastboot
