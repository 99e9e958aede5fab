/*
 * Expands a multi_flash step into flash actions by choosing partition tables and reading their
 * entries. The tables come from the step's part_config when it has some; otherwise each pattern is
 * filled with a stored variable and looked up in the flash directory. Either way the chosen names
 * land in match_partition_, which must be filled before convert_2_flash_action reads it.
 * Configured tables are expanded by the call before the run, and the call during the run then
 * gives an empty list, so their images are not flashed twice.
 */
#include "recipe/multiflash.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "base/exceptions.h"
#include "recipe/actions.h"
#include "recipe/pathutil.h"
#include "recipe/tempvar.h"
#include "recipe/textform.h"
#include "recipe/uuid.h"

namespace orvek::recipe {
namespace {

constexpr const char* COMPRESS_ILLEGAL = "The compress defined in the partition table is illegal";
// Tables are named in M; sizes at most this are tried down to 2M, larger ones down to 64M.
constexpr std::int64_t SMALL_SIZE_LIMIT = 32;
constexpr std::int64_t SMALL_SMALLEST = 2;
constexpr std::int64_t LARGE_SMALLEST = 64;

// JSON values that count as empty: null, false, 0, "", [] and {}.
bool json_empty(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  // Numeric comparison, so 0.0 counts as empty too.
  if (v.is_number()) return v == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return v.empty();  // lists and objects
}

// The text of an entry member, "" when it is absent or empty; a non-text value is refused.
std::string entry_text(const Json& entry, const char* key, const std::string& table, std::size_t index) {
  // Presence is tested first because indexing a const object with an absent key is not allowed.
  // Empty values of other kinds pass as "": an "image" of 0 is merely empty, while 5 is refused.
  if (!entry.contains(key) || json_empty(entry[key])) return "";
  if (!entry[key].is_string())
    throw base::PartitionFileIllegalError(table + " partitions[" + std::to_string(index) + "]: \"" + key +
                                          "\" is not a text");
  return entry[key].get<std::string>();
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> find_placeholder(const std::string& pattern, std::size_t from) {
  for (std::size_t open = pattern.find('{', from); open != std::string::npos; open = pattern.find('{', open + 1)) {
    // Starting two past the brace forces a name of at least one character, so "{}" alone is no
    // placeholder. For "p_{size}.json" the result is 2 and 7.
    const std::size_t close = pattern.find('}', open + 2);
    // With no "}" from here on, a later "{" cannot be closed either, so the search ends.
    if (close == std::string::npos) return std::nullopt;
    // Like a regular expression's ".", the name never spans a line break.
    if (pattern.find('\n', open + 1) >= close) return std::make_pair(open, close);
  }
  return std::nullopt;
}

// Every placeholder gets the same value, whatever its name: "a{x}b{y}" with "8M" becomes "a8Mb8M".
// The search runs on the pattern, not on the output, so braces inside the value are not expanded
// again.
std::string fill_placeholders(const std::string& pattern, const std::string& value) {
  std::string out;
  std::size_t pos = 0;
  while (auto ph = find_placeholder(pattern, pos)) {
    out.append(pattern, pos, ph->first - pos);
    out += value;
    pos = ph->second + 1;
  }
  out.append(pattern, pos, std::string::npos);
  return out;
}

std::int64_t size_from_value(const std::string& value, const std::string& var) {
  std::string digits = value;
  const bool in_m = digits.find('M') != std::string::npos;
  // The M may stand anywhere and is removed before parsing; a value without one is multiplied by
  // 1024 at the end, so "6" gives 6144.
  digits.erase(std::remove(digits.begin(), digits.end(), 'M'), digits.end());
  const auto number = parse_whole_number(digits);
  if (!number)
    throw base::FlashNotMatchError("the value '" + value + "' of temp." + var +
                                   " is not a size (a whole number, optionally with M)");
  if (*number <= 0)
    throw base::FlashNotMatchError("the value '" + value + "' of temp." + var + " is not a size above zero");
  // Tested before the multiplication, because signed overflow would be undefined.
  if (!in_m && *number > std::numeric_limits<std::int64_t>::max() / 1024)
    throw base::FlashNotMatchError("the value '" + value + "' of temp." + var + " is too large for a size");
  return in_m ? *number : *number * 1024;
}

std::vector<std::int64_t> fallback_sizes(std::int64_t size) {
  const std::int64_t smallest = size <= SMALL_SIZE_LIMIT ? SMALL_SMALLEST : LARGE_SMALLEST;
  std::vector<std::int64_t> out;
  // Starts at the largest power of two not above the size and halves: 24 gives 16, 8, 4, 2, and
  // 6144 gives 4096 down to 64. A size of 1 gives an empty list.
  for (auto c = static_cast<std::int64_t>(std::bit_floor(static_cast<std::uint64_t>(size))); c >= smallest; c /= 2)
    out.push_back(c);
  return out;
}

int parse_compress(const Json& compress) {
  if (!compress.is_string())
    throw base::CompressNotMatchError("The compress defined in the partition table is not a text: " + compress.dump());
  const std::string text = compress.get<std::string>();
  const auto dash = text.find('-');
  // Exactly one dash is allowed, so "gzip-6" gives 6, while "gzip--1" is refused before its level
  // is parsed.
  if (dash == std::string::npos || text.substr(0, dash) != "gzip" || text.find('-', dash + 1) != std::string::npos)
    throw base::CompressNotMatchError(COMPRESS_ILLEGAL);
  const auto level = parse_whole_number(text.substr(dash + 1));
  // The range check must precede the narrowing cast to int, which could otherwise change the
  // level.
  if (!level || *level < std::numeric_limits<int>::min() || *level > std::numeric_limits<int>::max())
    throw base::CompressNotMatchError(COMPRESS_ILLEGAL);
  return static_cast<int>(*level);
}

std::optional<ActionList> MultiFlash::pre_build_multi_flash_by_opt(ActionHandlers& handlers) {
  // An absent value tells the caller that nothing is configured, as distinct from configured
  // tables that yield no actions.
  if (!f_.part_config || f_.part_config->empty()) return std::nullopt;
  return build_multi_flash(handlers, false);
}

ActionList MultiFlash::build_multi_flash(ActionHandlers& handlers, bool in_act_run) {
  if (f_.part_config && !f_.part_config->empty()) {
    if (in_act_run) return {};
    return build_multi_flash_use_partition(handlers);
  }
  handlers.info_cb("match partition table: " + text_list(relate_partition_));
  _check_partition(handlers);
  // Finding no table is an error, so a step cannot pass as done without flashing anything.
  if (match_partition_.empty()) {
    handlers.info_cb("not match any partition ");
    throw base::FlashNotMatchError("partition table is null");
  }
  for (const auto& table : match_partition_) handlers.info_cb("partition match result: " + table);
  return convert_2_flash_action();
}

ActionList MultiFlash::build_multi_flash_use_partition(ActionHandlers& handlers) {
  handlers.info_cb("Use the configured partition table: " + text_list(*f_.part_config));
  // The names are taken as given, without looking for the files; one that cannot be read fails
  // later in convert_table.
  match_partition_ = *f_.part_config;
  return convert_2_flash_action();
}

const std::vector<std::string>& MultiFlash::_check_partition(ActionHandlers& handlers) {
  if (f_.part_config && !f_.part_config->empty())
    match_partition_ = *f_.part_config;
  else
    match_patterns(handlers);
  return match_partition_;
}

void MultiFlash::match_patterns(ActionHandlers& handlers) {
  // Starts afresh, so a second call does not add to the tables of the first.
  match_partition_.clear();
  for (const auto& pattern : relate_partition_) {
    const auto ph = find_placeholder(pattern);
    if (!ph) {
      // A pattern without a placeholder voids the whole matching.
      match_partition_.clear();
      // Later patterns are not tried either. With the list empty, build_multi_flash then throws.
      return;
    }
    // Only the first placeholder names the variable: "p_{size}.json" reads temp.size.
    const std::string var = pattern.substr(ph->first + 1, ph->second - ph->first - 1);
    const auto stored = temp.get(var);
    if (!stored) continue;
    const auto* value = std::get_if<std::string>(&*stored);
    if (!value)
      throw base::FlashNotMatchError("temp." + var + " of the pattern " + pattern +
                                     " holds a boolean, not a size text");
    // Must come before the size fallback, which would throw on such a text; here the pattern is
    // just passed over.
    if (value->find("NULL") != std::string::npos) continue;
    // The value is first used as it stands, so it need not be a size as long as that file exists.
    // Only when the file is missing must it parse as one.
    const std::string direct = fill_placeholders(pattern, *value);
    if (path_exists(join_path(f_.flash_dir, direct))) {
      add_match(direct, "Match the original partition table: ", handlers);
      continue;
    }
    match_by_size(pattern, var, *value, handlers);
  }
}

void MultiFlash::match_by_size(const std::string& pattern, const std::string& var, const std::string& value,
                               ActionHandlers& handlers) {
  // The first hit wins, which is the largest existing table not above the size: for "24M" the
  // names with 16M, 8M, 4M and 2M are tried in turn. If none exists, nothing is added and the
  // remaining patterns still get their chance.
  for (std::int64_t candidate : fallback_sizes(size_from_value(value, var))) {
    const std::string table = fill_placeholders(pattern, std::to_string(candidate) + "M");
    handlers.info_cb("Start matching partition table: " + table);
    if (path_exists(join_path(f_.flash_dir, table))) {
      add_match(table, "Partition table matching successful: ", handlers);
      return;
    }
  }
}

void MultiFlash::add_match(const std::string& table, const char* log_prefix, ActionHandlers& handlers) {
  // Two patterns can lead to the same table; it is kept once, at its first position, so its images
  // are not flashed twice.
  if (std::find(match_partition_.begin(), match_partition_.end(), table) != match_partition_.end()) return;
  handlers.info_cb(log_prefix + table);
  match_partition_.push_back(table);
}

// Keeps the order of the tables and of the entries in them. An error in any table throws, so the
// caller never gets a partial list.
ActionList MultiFlash::convert_2_flash_action() const {
  ActionList out;
  for (const auto& table : match_partition_) convert_table(table, out);
  return out;
}

void MultiFlash::convert_table(const std::string& table, ActionList& out) const {
  Json data;
  try {
    data = read_partition_json_file(join_path(f_.flash_dir, table));
  } catch (const std::exception& e) {
    // Gives every read or parse failure the one type that callers expect for a bad table.
    throw base::PartitionFileIllegalError(e.what());
  }
  if (!data.is_object() || !data.contains("partitions"))
    throw base::PartitionFileIllegalError(table + " Undefined partitions field");
  if (data.contains("format") && !json_empty(data["format"])) {
    if (!data["format"].is_string()) throw base::PartitionFileIllegalError(table + " \"format\" is not a text");
    // The table file itself is the image here, written to the partition that "format" names, ahead
    // of the table's other images.
    out.push_back(_build_new_flash_action(data["format"].get<std::string>(), table, std::nullopt));
  }
  const Json& partitions = data["partitions"];
  if (!partitions.is_array()) throw base::PartitionFileIllegalError(table + " \"partitions\" is not a list");
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    const Json& entry = partitions[i];
    if (!entry.is_object())
      throw base::PartitionFileIllegalError(table + " partitions[" + std::to_string(i) + "] is not an object");
    if (!entry.contains("image")) continue;
    std::optional<int> gzip_level;
    // Parsed before the check for empty names, so a bad "compress" is refused even in an entry
    // whose image is empty. An entry with no "image" key never gets this far.
    if (entry.contains("compress")) gzip_level = parse_compress(entry["compress"]);
    const std::string image = entry_text(entry, "image", table, i);
    const std::string name = entry_text(entry, "name", table, i);
    if (image.empty() || name.empty()) continue;
    ActionPtr flash = _build_new_flash_action(name, image, gzip_level);
    // Runs before should_run, so a refusal here stops the whole expansion even for an image that
    // would have been left out.
    flash->validate();
    if (flash->should_run()) out.push_back(std::move(flash));
  }
}

ActionPtr MultiFlash::_build_new_flash_action(std::string partition, std::string file,
                                              std::optional<int> gzip_level) const {
  CommonFields f;
  // Each action needs its own id, since progress is reported by id. The other settings below are
  // copied from this step, so its timeout, retry and skip rules apply to every image separately.
  f.id = random_uuid4();
  f.timeout = f_.timeout;
  f.flash_dir = f_.flash_dir;
  f.retry = f_.retry;
  f.flash_config = f_.flash_config;
  f.skip_when = f_.skip_when;
  f.skip_fail = f_.skip_fail;
  return std::make_unique<FLashAction>(std::move(f), std::move(partition), std::move(file), gzip_level);
}

// match_partition is empty in this output until the tables have been chosen.
std::vector<std::pair<std::string, std::string>> MultiFlash::kind_fields() const {
  return {{"relate_partition", text_list(relate_partition_)}, {"match_partition", text_list(match_partition_)}};
}

}  // namespace orvek::recipe
