// The multi_flash step: stands for the flash steps of the partition tables that suit the
// device. It never talks to the device; the job expands it into FLashAction objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recipe/action.h"
#include "recipe/partitiontable.h"

namespace orvek::recipe {

class MultiFlash : public Action {
 public:
  static constexpr const char* NAME = "multi_flash";

  MultiFlash(CommonFields fields, std::vector<std::string> relate_partition)
      : Action(std::move(fields)), relate_partition_(std::move(relate_partition)) {}
  const char* name() const override { return NAME; }
  const char* class_name() const override { return "MultiFlash"; }
  base::FailMessage execute(fastboot::DeviceSession&, ActionHandlers&) override {
    return base::FailMessage::build_ok();
  }
  std::int64_t count_size() const override { return 0; }

  // With "-part" tables: their flash actions, before the run. Otherwise nothing.
  std::optional<ActionList> pre_build_multi_flash_by_opt(ActionHandlers& handlers);
  // The flash actions to run in this step's place. With "-part" tables: those tables' actions
  // when `in_act_run` is false, none when true (they were spliced in before the run).
  // Otherwise the matched tables' actions. Throws base::FlashNotMatchError when no table
  // matches, plus whatever convert_2_flash_action throws.
  ActionList build_multi_flash(ActionHandlers& handlers, bool in_act_run);
  ActionList build_multi_flash_use_partition(ActionHandlers& handlers);
  // Fills match_partition from "-part" or from the patterns, and returns it.
  const std::vector<std::string>& _check_partition(ActionHandlers& handlers);
  // One flash action per usable image of each table of match_partition ("format" first).
  // Throws base::PartitionFileIllegalError, base::CompressNotMatchError or
  // base::FastbootFileLostException.
  ActionList convert_2_flash_action() const;

  const std::vector<std::string>& relate_partition() const { return relate_partition_; }
  const std::vector<std::string>& match_partition() const { return match_partition_; }

 protected:
  std::vector<std::pair<std::string, std::string>> kind_fields() const override;

 private:
  void match_patterns(ActionHandlers& handlers);
  // Adds the first power-of-two table that exists; false when none does.
  void match_by_size(const std::string& pattern, const std::string& var, const std::string& value,
                     ActionHandlers& handlers);
  void add_match(const std::string& table, const char* log_prefix, ActionHandlers& handlers);
  void convert_table(const std::string& table, ActionList& out) const;
  ActionPtr _build_new_flash_action(std::string partition, std::string file, std::optional<int> gzip_level) const;

  std::vector<std::string> relate_partition_;
  std::vector<std::string> match_partition_;
};

// Where the first placeholder ("{", at least one character, the nearest "}") of `pattern`
// starts and ends (index of "}"), searching from `from`; nothing when there is none.
std::optional<std::pair<std::size_t, std::size_t>> find_placeholder(const std::string& pattern, std::size_t from = 0);
// `pattern` with every placeholder replaced by `value`.
std::string fill_placeholders(const std::string& pattern, const std::string& value);
// The size in M that a stored value stands for: "16M" is 16, a bare "6" is 6 * 1024.
// Throws base::FlashNotMatchError when it is not a whole number or not above zero.
std::int64_t size_from_value(const std::string& value, const std::string& var);
// The table sizes (in M) to try for `size`, largest first.
std::vector<std::int64_t> fallback_sizes(std::int64_t size);
// The gzip level of a "compress" value ("gzip-" and a whole number).
// Throws base::CompressNotMatchError otherwise.
int parse_compress(const Json& compress);

}  // namespace orvek::recipe
