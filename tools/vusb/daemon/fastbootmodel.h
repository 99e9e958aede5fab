// The bootloader side of fastboot: answers one command at a time with response packets and
// stores downloads and flashed partitions. It knows nothing of USB or TCP; the device
// feeds it commands and data and carries its packets to the host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "daemon/config.h"
#include "daemon/hugebuffer.h"
#include "daemon/partition.h"

namespace vusb {

class FastbootModel {
 public:
  using Sink = std::function<void(std::string packet)>;
  enum class After { Nothing, Reboot, Continue, RebootBootloader };
  struct Answer {
    std::string summary;  // for the command log: "OKAY ..." or "FAIL ..." or "DATA ..."
    After after = After::Nothing;
  };

  // Makes the partition files under `partition_dir`. Throws std::runtime_error.
  FastbootModel(const DeviceConfig& config, const std::string& partition_dir);

  // Handles one command; every response packet goes to `out` in order.
  Answer Command(std::string_view command, const Sink& out);

  bool InDataPhase() const { return expected_ > received_; }
  // Where the next `size` download bytes go; `size` is cut to what the download still needs.
  uint8_t* DataWindow(size_t& size);
  // Records `size` bytes written into the window; when the download is complete the final
  // OKAY goes to `out` and true is returned.
  bool DataCommitted(size_t size, const Sink& out);
  uint64_t DataReceived() const { return received_; }
  // The size of the download that the next flash writes (0 when there is none).
  uint64_t DownloadSize() const { return have_download_ ? last_download_ : 0; }
  // The device gave up the data phase (a stall): what it took of the download is forgotten.
  void AbortDownload() { expected_ = received_ = 0; }

  // The device was reset, re-enumerated or plugged in:
  // an unfinished download is forgotten and the next offset-less piece starts a new series.
  void NewConnection();

  // The next DATA answer announces this size instead of the real one (a fault).
  void OverrideNextDataSize(uint64_t size) { data_size_override_ = size; }

  const std::map<std::string, std::unique_ptr<Partition>>& partitions() const { return partitions_; }
  std::map<std::string, std::string> Variables() const;

  // Largest response packet the model makes; the device cuts it to its `response_size`.
  static constexpr size_t kMaxPacket = 4096;
  static std::string Packet(std::string_view header, std::string_view payload);

 private:
  Answer Getvar(std::string_view name, const Sink& out);
  Answer Download(std::string_view size_text, const Sink& out);
  Answer Flash(std::string_view partition, const Sink& out);
  Answer Oem(std::string_view command, const Sink& out);
  Answer Erase(std::string_view partition, const Sink& out);
  Answer SetActive(std::string_view slot, const Sink& out);
  // "unlocked" reads "no" (set by "flashing lock", or so in the scenario's vars).
  bool Locked() const;
  // The slot suffixes of the partitions: "a" and "b" of boot_a and boot_b.
  std::set<std::string> Slots() const;
  static Answer Fail(const std::string& reason, const Sink& out);
  // Writes the completed download to the next numbered file of downloads_dir_.
  void KeepDownload();

  const DeviceConfig& config_;
  std::map<std::string, std::unique_ptr<Partition>> partitions_;
  // Variables the device's own commands changed (current-slot, unlocked); they outlive
  // reboots and re-enumerations, as a bootloader's stored settings do.
  std::map<std::string, std::string> state_vars_;
  // The series of offset-less pieces (raw or gzip) under way: flashed to `series_partition_`,
  // the next one lands at `series_offset_`. Only downloads may come between two pieces of a
  // series; any other command, a sparse image, a refused flash or a reset ends it.
  bool series_live_ = false;
  std::string series_partition_;
  uint64_t series_offset_ = 0;
  HugePageBuffer buffer_;  // the download
  uint64_t expected_ = 0;
  uint64_t received_ = 0;
  uint64_t last_download_ = 0;
  bool have_download_ = false;
  std::optional<uint64_t> data_size_override_;
  std::filesystem::path downloads_dir_;  // empty: downloads are not kept
  int downloads_kept_ = 0;
};

}  // namespace vusb
