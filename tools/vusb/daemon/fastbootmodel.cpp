/*
 * Turns fastboot command text into response packets and keeps the state that spans commands. A
 * download command opens a data phase, the caller then alternates between asking for a window into
 * the buffer and committing what it wrote there, and the last commit makes the buffer available to
 * a later flash. Flashing reads that buffer without consuming it, so one download can be flashed
 * more than once. Refusals go out as FAIL packets, and exceptions thrown while a partition is
 * written become FAIL as well. There is no locking here, so the caller has to serialize the calls.
 */
#include "daemon/fastbootmodel.h"

#include <sys/mman.h>
#include <cstdio>
#include <fstream>
#include <new>
#include <stdexcept>

#include "daemon/imagewriter.h"

namespace vusb {
namespace {

// The colon belongs to the prefix: it keeps "flash:boot" apart from "flashing lock", which is
// matched as a whole string.
constexpr std::string_view kGetvar = "getvar:";
constexpr std::string_view kDownload = "download:";
constexpr std::string_view kFlash = "flash:";
constexpr std::string_view kOem = "oem ";
constexpr std::string_view kErase = "erase:";
constexpr std::string_view kSetActive = "set_active:";

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Pads to at least eight digits, so 1 MiB gives "00100000"; a value above 32 bits simply takes
// more digits, at most 16, which the array holds.
std::string Hex8(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(value));
  return text;
}

std::optional<uint64_t> ParseHex(std::string_view text) {
  // Sixteen hex digits fill exactly 64 bits, so the length limit is what keeps the loop from
  // overflowing.
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
    // A "0x" prefix is refused here too, since 'x' is no digit. "1f" passes as 1 * 16 + 15 = 31.
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return value;
}

}  // namespace

// `config` is kept by reference and read by later commands, so it must outlive the model.
FastbootModel::FastbootModel(const DeviceConfig& config, const std::string& partition_dir) : config_(config) {
  if (config.keep_downloads) {
    // Kept downloads sit beside the partition directory: "state/parts" leads to "state/downloads".
    downloads_dir_ = std::filesystem::path(partition_dir).parent_path() / "downloads";
    std::filesystem::create_directories(downloads_dir_);
  }
  for (const auto& described : config.partitions) {
    partitions_[described.name] =
        std::make_unique<Partition>(described.name, partition_dir + "/" + described.name + ".img", described.size);
  }
}

std::string FastbootModel::Packet(std::string_view header, std::string_view payload) {
  std::string packet(header);
  packet += payload.substr(0, kMaxPacket - header.size());
  return packet;
}

// Later assignments win: built-in values first, then the scenario's, then those changed by
// commands.
std::map<std::string, std::string> FastbootModel::Variables() const {
  std::map<std::string, std::string> vars;
  vars["max-download-size"] = "0x" + Hex8(config_.max_download_size);
  vars["product"] = "vusb";
  if (config_.serial) vars["serialno"] = *config_.serial;
  for (const auto& [name, value] : config_.vars) vars[name] = value;
  for (const auto& [name, value] : state_vars_) vars[name] = value;
  return vars;
}

FastbootModel::Answer FastbootModel::Fail(const std::string& reason, const Sink& out) {
  out(Packet("FAIL", reason));
  return {"FAIL " + reason};
}

FastbootModel::Answer FastbootModel::Command(std::string_view command, const Sink& out) {
  // Runs before dispatch so that even an unknown command or a getvar ends the series; Flash
  // decides for itself whether to go on with it.
  if (!StartsWith(command, kDownload) && !StartsWith(command, kFlash)) series_live_ = false;
  if (StartsWith(command, kGetvar)) return Getvar(command.substr(kGetvar.size()), out);
  if (StartsWith(command, kDownload)) return Download(command.substr(kDownload.size()), out);
  if (StartsWith(command, kFlash)) return Flash(command.substr(kFlash.size()), out);
  if (StartsWith(command, kOem)) return Oem(command.substr(kOem.size()), out);
  if (StartsWith(command, kErase)) return Erase(command.substr(kErase.size()), out);
  if (StartsWith(command, kSetActive)) return SetActive(command.substr(kSetActive.size()), out);
  if (command == "flashing lock" || command == "flashing unlock") {
    state_vars_["unlocked"] = command == "flashing lock" ? "no" : "yes";
    out(Packet("OKAY", ""));
    return {"OKAY"};
  }
  if (command == "reboot" || command == "continue") {
    out(Packet("OKAY", ""));
    return {"OKAY", command == "reboot" ? After::Reboot : After::Continue};
  }
  if (command == "reboot-bootloader" || command == "reboot-fastboot") {
    out(Packet("OKAY", ""));
    return {"OKAY", After::RebootBootloader};
  }
  return Fail("unknown command", out);
}

// Goes through Variables() so that a lock command overrides the scenario. A device with no
// "unlocked" variable counts as unlocked.
bool FastbootModel::Locked() const {
  auto vars = Variables();
  auto found = vars.find("unlocked");
  return found != vars.end() && found->second == "no";
}

std::set<std::string> FastbootModel::Slots() const {
  std::set<std::string> slots;
  for (const auto& [name, partition] : partitions_) {
    auto mark = name.rfind('_');
    // Accepts only a single character after the last underscore: in "boot_a" the mark is 4 and the
    // length 6, while "vbmeta_system" adds no slot.
    if (mark != std::string::npos && mark + 2 == name.size()) slots.insert(name.substr(mark + 1));
  }
  return slots;
}

FastbootModel::Answer FastbootModel::SetActive(std::string_view slot, const Sink& out) {
  if (!Slots().count(std::string(slot))) return Fail("invalid slot", out);
  state_vars_["current-slot"] = std::string(slot);
  out(Packet("OKAY", ""));
  return {"OKAY"};
}

FastbootModel::Answer FastbootModel::Erase(std::string_view name, const Sink& out) {
  auto found = partitions_.find(std::string(name));
  if (found == partitions_.end()) return Fail("partition does not exist", out);
  if (Locked()) return Fail("erasing is not allowed in lock state", out);
  try {
    found->second->Fill(0, found->second->size(), 0);
  } catch (const std::exception& error) {
    return Fail(error.what(), out);
  }
  out(Packet("OKAY", ""));
  return {"OKAY erased " + std::to_string(found->second->size()) + " bytes"};
}

FastbootModel::Answer FastbootModel::Getvar(std::string_view name, const Sink& out) {
  auto vars = Variables();
  if (name == "all") {
    for (const auto& [key, value] : vars) out(Packet("INFO", key + ": " + value));
    out(Packet("OKAY", ""));
    return {"OKAY"};
  }
  auto found = vars.find(std::string(name));
  if (found == vars.end()) return Fail("unknown variable", out);
  out(Packet("OKAY", found->second));
  return {"OKAY " + found->second};
}

FastbootModel::Answer FastbootModel::Download(std::string_view size_text, const Sink& out) {
  auto size = ParseHex(size_text);
  if (!size) return Fail("invalid download size", out);
  // Both refusals come before any state changes, so the previous download stays flashable and a
  // pending size override stays armed.
  if (*size > config_.max_download_size) return Fail("data too large", out);
  uint64_t announced = data_size_override_.value_or(*size);
  data_size_override_.reset();
  // An overriding size is held to the limit as well, since it sets both the buffer's size and the
  // number of bytes awaited.
  if (announced > config_.max_download_size) announced = config_.max_download_size;
  buffer_.Reserve(announced);
  have_download_ = false;
  expected_ = announced;
  received_ = 0;
  out(Packet("DATA", Hex8(announced)));
  // With nothing to receive no data would ever be committed, so the download is completed here and
  // OKAY directly follows DATA.
  if (announced == 0) DataCommitted(0, out);
  return {"DATA " + std::to_string(announced)};
}

uint8_t* FastbootModel::DataWindow(size_t& size) {
  if (size > expected_ - received_) size = static_cast<size_t>(expected_ - received_);
  return buffer_.data() + received_;
}

// Completion is measured against the announced size. With 100 bytes announced, commits of 60 and
// 40 return false, then true.
bool FastbootModel::DataCommitted(size_t size, const Sink& out) {
  received_ += size;
  if (received_ < expected_) return false;
  // Must be set before KeepDownload(), which takes the file's length from it.
  last_download_ = received_;
  have_download_ = true;
  if (!downloads_dir_.empty()) KeepDownload();
  expected_ = received_ = 0;
  out(Packet("OKAY", ""));
  return true;
}

void FastbootModel::KeepDownload() {
  char name[16];
  // Numbering starts at 0001.bin for each model object, and a file left from an earlier run under
  // the same number is overwritten.
  std::snprintf(name, sizeof name, "%04d.bin", ++downloads_kept_);
  std::ofstream file(downloads_dir_ / name, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(buffer_.data()), static_cast<std::streamsize>(last_download_));
  if (!file) throw std::runtime_error("cannot keep download " + (downloads_dir_ / name).string());
}

FastbootModel::Answer FastbootModel::Flash(std::string_view name, const Sink& out) {
  const bool continues = series_live_ && series_partition_ == name;
  // Cleared before the checks, so every early return leaves the series ended; only a successful
  // raw or gzip write revives it.
  series_live_ = false;
  auto found = partitions_.find(std::string(name));
  if (found == partitions_.end()) return Fail("partition does not exist", out);
  if (!have_download_) return Fail("no image downloaded", out);
  if (Locked()) return Fail("flashing is not allowed in lock state", out);
  uint64_t offset = continues ? series_offset_ : 0;
  try {
    // Advances `offset` for raw and gzip data. Two raw pieces of 4096 and 2048 bytes land at 0 and
    // 4096, leaving the series at 6144.
    FlashOutcome done = FlashImage(*found->second, offset, buffer_.data(), last_download_);
    if (done.kind != ImageKind::Sparse) {
      series_live_ = true;
      series_partition_ = found->first;
      series_offset_ = offset;
    }
    out(Packet("OKAY", ""));
    return {"OKAY " + std::string(ImageKindName(done.kind)) + " " + std::to_string(done.written) + " bytes at " +
            std::to_string(done.offset)};
  } catch (const std::exception& error) {
    return Fail(error.what(), out);
  }
}

FastbootModel::Answer FastbootModel::Oem(std::string_view command, const Sink& out) {
  auto found = config_.oem.find(std::string(command));
  if (found == config_.oem.end()) return Fail("unknown oem command", out);
  // INFO lines go out even when the command is set to fail, ahead of its FAIL.
  for (const auto& line : found->second.info) out(Packet("INFO", line));
  if (found->second.fail) return Fail(found->second.message, out);
  out(Packet("OKAY", found->second.message));
  return {"OKAY " + found->second.message};
}

// A completed download and the variables set by commands survive this; the next flash writes that
// download from offset 0.
void FastbootModel::NewConnection() {
  series_live_ = false;
  expected_ = received_ = 0;
}

}  // namespace vusb
