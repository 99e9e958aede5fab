/*
 * Prints the partition records of a flash configuration as one JSON document. The free function
 * builds a server around the given stream, and the public method wraps the private one so that
 * exceptions become output. The configuration is checked and loaded first, then the table named by
 * a multi-flash step is read, filtered and written in a single piece. A failure therefore never
 * leaves half a document on the stream.
 */
#include "driver/dump.h"

#include <stdexcept>

#include "driver/flashserver.h"
#include "driver/jsontext.h"
#include "recipe/pathutil.h"
#include "recipe/schemas.h"

namespace orvek::driver {
namespace {

// Thrown by the dump's later steps: the mode prints "error" alone.
class DumpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool json_truthy(const recipe::Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // Zero in any numeric form is false, so 0 and 0.0 fail while -1 passes.
  if (v.is_number()) return v != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();  // lists and objects
}

// A record is kept when its filename and partition are present and not empty. A filename
// that has no length at all (true, a non-zero number) spoils the whole dump.
bool keep_record(const recipe::Json& record) {
  if (!record.contains("filename") || !json_truthy(record["filename"])) return false;
  const recipe::Json& filename = record["filename"];
  // Falsy filenames have already returned above, so 0 or false only drops their record, while 5 or
  // true throws, even when the partition is missing.
  if (!filename.is_string() && !filename.is_array() && !filename.is_object())
    throw DumpError("filename without a length");
  return record.contains("partition") && json_truthy(record["partition"]);
}

}  // namespace

std::vector<recipe::Json> read_json_dts_file_to_dict(const std::string& path) {
  const recipe::Json table = recipe::read_partition_json_file(path);
  if (!table.is_object()) throw std::runtime_error(path + ": the top level is not an object");
  std::vector<recipe::Json> records;
  for (const auto& [name, value] : table.items()) {
    recipe::Json record = recipe::Json::object();
    record["name"] = name;
    // A value such as 7 yields a record with just its name, which keep_record later drops for lack
    // of a filename.
    if (value.is_object())
      for (const auto& [key, member] : value.items()) record[key] = member;
    records.push_back(std::move(record));
  }
  return records;
}

void FlashServer::dump_flash_file() {
  try {
    _try_dump_flash_file();
  } catch (const std::exception&) {
    _out << "error" << std::flush;
  }
}

void FlashServer::_try_dump_flash_file() {
  recipe::YamlNode data;
  try {
    _check_flash_file_dir();
    data = _load_flash_config();
    recipe::validate_yaml_data(data);
  } catch (const std::exception& e) {
    // Failures in this first phase also print their message; later ones reach the caller, which
    // prints the bare word.
    _out << e.what() << "\n"
         << "error" << std::flush;
    return;
  }
  const recipe::YamlNode* chosen = nullptr;
  for (const auto& step : data.find("actions")->as_sequence()) {
    const recipe::YamlNode* body = step.find("multi_flash");
    // No break here: with several matching steps, the last one wins.
    if (body && body->is_mapping() && body->find("relate_dts")) chosen = body;
  }
  if (!chosen) {
    _out << "None" << std::flush;
    return;
  }
  const std::string path = recipe::join_path(_opt.flashFilePath, chosen->find("relate_dts")->as_text());
  if (!recipe::path_exists(path)) throw DumpError("table missing");
  recipe::Json kept = recipe::Json::array();
  for (auto& record : read_json_dts_file_to_dict(path))
    if (keep_record(record)) kept.push_back(std::move(record));
  recipe::Json out = recipe::Json::object();
  out["data"] = std::move(kept);
  _out << to_json_text(out) << std::flush;
}

void dump_flash_file(const std::string& flash_dir, std::ostream& out) {
  FlashOptions opt;
  opt.flashFilePath = flash_dir;
  FlashServer server(std::move(opt), nullptr, nullptr, out);
  server.dump_flash_file();
}

}  // namespace orvek::driver
