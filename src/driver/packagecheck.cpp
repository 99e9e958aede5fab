#include "driver/packagecheck.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "base/consoletext.h"
#include "base/exceptions.h"
#include "base/pathtext.h"
#include "driver/flashserver.h"
#include "image/gzipwriter.h"
#include "image/sparseimage.h"
#include "recipe/actions.h"
#include "recipe/condition.h"
#include "recipe/multiflash.h"
#include "recipe/partitiontable.h"
#include "recipe/pathutil.h"
#include "recipe/pattern.h"
#include "recipe/registry.h"
#include "recipe/schemas.h"
#include "recipe/uuid.h"
#include "recipe/yamlloader.h"

namespace orvek::driver {
namespace {

namespace fs = std::filesystem;

// The detail of one of the job's exceptions ("\n【Code】 ...\n【Reason】...\n【Detail】TEXT"), or
// the whole text of any other, on one line.
std::string problem_text(const std::exception& error) {
  std::string text = error.what();
  const std::string marker = "【Detail】";
  const auto at = text.find(marker);
  if (at != std::string::npos) text = text.substr(at + marker.size());
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

class SilentHandlers : public recipe::ActionHandlers {
 public:
  void info_cb(const std::string&) override {}
  void progress_cb(double, const std::string&) override {}
};

class Checker {
 public:
  Checker(const PackageCheckOptions& options, std::ostream& out) : opt_(options), out_(out) {}

  bool run() {
    const std::optional<recipe::YamlNode> data = load();
    if (data) check_steps(*data);
    if (problems_ == 0) {
      out_ << "the package can run: " << steps_ << (steps_ == 1 ? " step, " : " steps, ") << files_.size()
           << (files_.size() == 1 ? " file, " : " files, ") << tables_.size()
           << (tables_.size() == 1 ? " partition table" : " partition tables") << "\n";
    } else {
      out_ << problems_ << (problems_ == 1 ? " problem" : " problems") << ": the package cannot run\n";
    }
    out_ << std::flush;
    return problems_ == 0;
  }

 private:
  void problem(const std::string& where, const std::string& what) {
    ++problems_;
    out_ << base::console_safe(where + ": " + what) << "\n";
  }

  // What may fail a job on some devices only: told, and the package still counts as runnable.
  void warning(const std::string& where, const std::string& what) {
    out_ << base::console_safe("warning: " + where + ": " + what) << "\n";
  }

  std::optional<recipe::YamlNode> load() {
    if (!fs::is_directory(base::path_from_utf8(opt_.flash_dir))) {
      problem(opt_.flash_dir, "not a directory");
      return std::nullopt;
    }
    const std::string path = recipe::join_path(opt_.flash_dir, FLASH_CONFIG);
    try {
      recipe::YamlNode data = recipe::load_recipe_file(base::path_from_utf8(path));
      recipe::validate_yaml_data(data);
      return data;
    } catch (const std::exception& error) {
      problem(FLASH_CONFIG, problem_text(error));
      return std::nullopt;
    }
  }

  std::optional<recipe::FileOverrides> overrides() {
    if (!opt_.config) return std::nullopt;
    const auto& texts = *opt_.config;
    if (texts.size() % 2 != 0) {
      problem("-config", "takes pairs (a file of the recipe, then the file to flash instead), got " +
                             std::to_string(texts.size()) + " texts");
      return recipe::FileOverrides{};
    }
    recipe::FileOverrides out;
    for (std::size_t i = 0; i < texts.size(); i += 2) out.push_back(base::FileOverride{texts[i], texts[i + 1]});
    return out;
  }

  void check_steps(const recipe::YamlNode& data) {
    recipe::StepContext context;
    context.flash_dir = opt_.flash_dir;
    context.flash_config = overrides();
    context.part_config = opt_.part;
    std::set<std::string> named_files;
    std::size_t position = 0;
    const auto& steps = data.find("actions")->as_sequence();
    steps_ = steps.size();
    for (const auto& step : steps) {
      ++position;
      for (const auto& [key, body] : step.as_mapping()) {
        const std::string kind = key.is_text() ? key.as_text() : key.to_flow();
        const std::string where_kind = "step " + std::to_string(position) + " (" + kind + ")";
        const recipe::ActionKind* found = recipe::get_action_cls_by_name(kind);
        if (!found) {
          problem(where_kind, "not a step kind");
          continue;
        }
        context.id = recipe::random_uuid4();
        recipe::ActionPtr action;
        try {
          action = found->build(body, context);
        } catch (const std::exception& error) {
          problem(where_kind, problem_text(error));
          // Its variables count as stored, so that its one problem is not told again by
          // every later step that reads them.
          if (body.is_mapping()) {
            if (const auto* set = body.find("set"); set && set->is_text())
              store(set->as_text(), Stored::Boolean, false, where_kind);
            if (const auto* set_var = body.find("set_var"); set_var && set_var->is_text())
              store(set_var->as_text(), Stored::Text, false, where_kind);
          }
          continue;
        }
        const std::string where = "step " + std::to_string(position) + " (" + action->describe() + ")";
        check_action(*action, where, named_files);
      }
    }
    if (context.flash_config)
      for (const auto& o : *context.flash_config)
        if (!named_files.count(o.filename)) problem("-config", o.filename + " is named by no flash step");
  }

  void check_action(recipe::Action& action, const std::string& where, std::set<std::string>& named_files) {
    const recipe::CommonFields& f = action.fields();
    for (const auto& [name, pattern] : {std::pair{"success", f.success}, std::pair{"fail", f.fail}}) {
      if (!pattern) continue;
      try {
        recipe::matches_at_start(*pattern, "");
      } catch (const std::exception& error) {
        problem(where, std::string(name) + " pattern: " + error.what());
      }
    }
    if (f.skip_when && !f.skip_when->empty()) check_condition(*f.skip_when, where);
    // A value stored by a step that can be skipped (or, for set_var, that can fail and go
    // on) may be missing when a later condition reads it.
    const bool may_not_store = f.skip_when && !f.skip_when->empty();
    if (const auto* flash = dynamic_cast<const recipe::FLashAction*>(&action)) {
      named_files.insert(flash->file());
      check_flash(*flash, where);
    } else if (const auto* stage = dynamic_cast<const recipe::StageAction*>(&action)) {
      check_file(stage->file(), recipe::join_path(opt_.flash_dir, stage->file()), where, false);
    } else if (auto* multi = dynamic_cast<recipe::MultiFlash*>(&action)) {
      check_multi_flash(*multi, where, named_files);
    }
    if (f.set) store(*f.set, Stored::Boolean, may_not_store, where);
    if (f.set_var && dynamic_cast<const recipe::GetVarAction*>(&action))
      store(*f.set_var, Stored::Text, may_not_store || f.skip_fail, where);
  }

  enum class Stored { Boolean, Text };
  struct StoredVar {
    bool boolean = false;
    bool text = false;
    // Every step storing it so far may leave it unstored (skipped, or a getvar that failed
    // and went on); `by` names the last of them.
    bool maybe_missing = true;
    std::string by;
  };

  void store(const std::string& name, Stored kind, bool may_not_store, const std::string& where) {
    StoredVar& var = stored_[name];
    (kind == Stored::Boolean ? var.boolean : var.text) = true;
    if (!may_not_store) var.maybe_missing = false;
    if (var.maybe_missing) var.by = where;
  }

  // Evaluates the condition over every kind of value its variables can hold (a `set` value
  // false or true, a `set_var` text empty or not): one that fails for all of them can never
  // run, one that fails for some may fail the job.
  void check_condition_values(const std::string& condition, const std::vector<std::string>& names,
                              const std::string& where) {
    constexpr std::size_t MAX_TRIED = 10;
    std::vector<std::string> vars;
    for (const auto& n : names)
      if (std::find(vars.begin(), vars.end(), n) == vars.end()) vars.push_back(n);
    if (vars.size() > MAX_TRIED) return;
    std::vector<std::vector<recipe::VarValue>> choices;
    for (const auto& n : vars) {
      std::vector<recipe::VarValue> values;
      const StoredVar& var = stored_.at(n);
      if (var.boolean) values.insert(values.end(), {recipe::VarValue(false), recipe::VarValue(true)});
      if (var.text) values.insert(values.end(), {recipe::VarValue(std::string()), recipe::VarValue(std::string("x"))});
      choices.push_back(std::move(values));
    }
    std::vector<std::size_t> at(vars.size(), 0);
    std::optional<std::string> first_failure;
    std::string failing_values;
    bool any_ran = false;
    while (true) {
      recipe::TempVar sample;
      std::string values_text;
      for (std::size_t i = 0; i < vars.size(); ++i) {
        const recipe::VarValue& v = choices[i][at[i]];
        sample.set(vars[i], v);
        values_text += (i ? ", temp." : "temp.") + vars[i] + " = " +
                       (std::holds_alternative<bool>(v) ? (std::get<bool>(v) ? "True" : "False")
                                                        : "'" + std::get<std::string>(v) + "'");
      }
      try {
        recipe::evaluate_condition(condition, sample);
        any_ran = true;
      } catch (const std::exception& error) {
        if (!first_failure) {
          first_failure = problem_text(error);
          failing_values = values_text;
        }
      }
      std::size_t i = 0;
      while (i < vars.size() && ++at[i] == choices[i].size()) at[i++] = 0;
      if (i == vars.size()) break;
    }
    if (!first_failure) return;
    if (!any_ran) {
      problem(where, "skip_when: " + *first_failure);
    } else {
      warning(where, "skip_when fails with " + failing_values + ": " + *first_failure);
    }
  }

  void check_condition(const std::string& condition, const std::string& where) {
    std::vector<std::string> names;
    try {
      names = recipe::condition_variables(condition);
    } catch (const std::exception& error) {
      problem(where, "skip_when: " + problem_text(error));
      return;
    }
    bool all_stored = true;
    for (const auto& name : names) {
      const auto found = stored_.find(name);
      if (found == stored_.end()) {
        problem(where, "skip_when reads temp." + name + ", which no earlier step stores (set, set_var)");
        all_stored = false;
      } else if (found->second.maybe_missing) {
        warning(where, "skip_when reads temp." + name + ", which only " + found->second.by +
                           " stores, and not when it is skipped (or, for set_var, fails): the condition then "
                           "cannot be evaluated and the job fails");
      }
    }
    if (all_stored) check_condition_values(condition, names, where);
  }

  void check_flash(const recipe::FLashAction& flash, const std::string& where) {
    if (const auto level = flash.gzip_level();
        level && (*level < image::MIN_GZIP_LEVEL || *level > image::MAX_GZIP_LEVEL))
      problem(where, "gzip level " + std::to_string(*level) + " is not one of " +
                         std::to_string(image::MIN_GZIP_LEVEL) + " to " + std::to_string(image::MAX_GZIP_LEVEL));
    const std::string path = flash._get_file_path();
    if (path == recipe::FLashAction::NONE_PATH) return;
    check_file(flash.file(), path, where, true);
  }

  // `named` as the recipe writes it, `path` where it is read from.
  void check_file(const std::string& named, const std::string& path, const std::string& where, bool image) {
    const std::string shown =
        named == path || recipe::join_path(opt_.flash_dir, named) == path ? named : named + " (" + path + ")";
    std::error_code ec;
    const fs::path file = base::path_from_utf8(path);
    const fs::file_status status = fs::status(file, ec);
    if (!fs::exists(status)) {
      problem(where, shown + ": no such file");
      return;
    }
    if (!fs::is_regular_file(status)) {
      problem(where, shown + ": not a regular file");
      return;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      problem(where, shown + ": cannot be read");
      return;
    }
    files_.insert(path);
    if (!image) return;
    try {
      image::SparseImage::open(file);
    } catch (const std::exception& error) {
      problem(where, shown + ": " + error.what());
    }
  }

  void check_multi_flash(recipe::MultiFlash& multi, const std::string& where, std::set<std::string>& named_files) {
    std::vector<std::string> tables;
    if (opt_.part && !opt_.part->empty()) {
      tables = *opt_.part;
    } else {
      for (const auto& pattern : multi.relate_partition()) {
        const auto placeholder = recipe::find_placeholder(pattern);
        if (!placeholder) {
          problem(where, "the pattern " + pattern + " has no {NAME}: the step can match no table");
          continue;
        }
        const std::string var = pattern.substr(placeholder->first + 1, placeholder->second - placeholder->first - 1);
        if (!stored_.count(var))
          problem(where, "the pattern " + pattern + " reads temp." + var + ", which no earlier step stores (set_var)");
        const std::vector<std::string> found = tables_matching(pattern);
        if (found.empty()) problem(where, "no partition table of the package matches " + pattern);
        tables.insert(tables.end(), found.begin(), found.end());
      }
    }
    SilentHandlers silent;
    for (const auto& table : tables) {
      recipe::CommonFields fields = multi.fields();
      fields.part_config = std::vector<std::string>{table};
      recipe::MultiFlash probe(fields, multi.relate_partition());
      tables_.insert(table);
      const std::vector<std::pair<std::string, std::string>> images = images_in_table(table);
      for (const auto& entry : images) named_files.insert(entry.second);
      try {
        for (const auto& flash : probe.build_multi_flash_use_partition(silent)) {
          const auto& image = static_cast<const recipe::FLashAction&>(*flash);
          check_flash(image, where + ", table " + table + " (" + image.describe() + ")");
        }
      } catch (const base::FastbootFileLostException&) {
        // The expansion stops at the first image it cannot find: each image is checked on its
        // own instead, which says where it was looked for.
        for (const auto& [partition, file] : images) {
          recipe::CommonFields image_fields = multi.fields();
          image_fields.part_config.reset();
          const recipe::FLashAction image(image_fields, partition, file, std::nullopt);
          check_flash(image, where + ", table " + table + " (" + image.describe() + ")");
        }
      } catch (const std::exception& error) {
        problem(where + ", table " + table, problem_text(error));
      }
    }
  }

  // The images a table names, those that "-config" replaces by None included (the job drops
  // their flash steps). A table that cannot be read is the expansion's problem to report.
  // (partition, image) of each entry; nothing when the table cannot be read.
  std::vector<std::pair<std::string, std::string>> images_in_table(const std::string& table) const {
    std::vector<std::pair<std::string, std::string>> out;
    try {
      const auto data = recipe::read_partition_json_file(recipe::join_path(opt_.flash_dir, table));
      if (!data.is_object() || !data.contains("partitions") || !data["partitions"].is_array()) return out;
      for (const auto& entry : data["partitions"])
        if (entry.is_object() && entry.contains("image") && entry["image"].is_string() && entry.contains("name") &&
            entry["name"].is_string())
          out.emplace_back(entry["name"].get<std::string>(), entry["image"].get<std::string>());
    } catch (const std::exception&) {
    }
    return out;
  }

  // The files of the package a pattern can name, whatever value its placeholders take.
  std::vector<std::string> tables_matching(const std::string& pattern) const {
    std::string expression;
    std::size_t pos = 0;
    bool first = true;
    auto literal = [&](const std::string& text) {
      for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) expression += '\\';
        expression += c;
      }
    };
    while (auto ph = recipe::find_placeholder(pattern, pos)) {
      literal(pattern.substr(pos, ph->first - pos));
      expression += first ? "(.+)" : "\\1";
      first = false;
      pos = ph->second + 1;
    }
    literal(pattern.substr(pos));
    const std::regex matcher(expression);
    std::vector<std::string> found;
    std::error_code ec;
    const fs::path dir = base::path_from_utf8(opt_.flash_dir);
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const fs::path within = fs::relative(it->path(), dir, ec);
      const std::string relative = base::utf8_of_path(within.generic_string<fs::path::value_type>());
      if (std::regex_match(relative, matcher)) found.push_back(relative);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  const PackageCheckOptions& opt_;
  std::ostream& out_;
  int problems_ = 0;
  std::size_t steps_ = 0;
  std::map<std::string, StoredVar> stored_;
  std::set<std::string> files_;
  std::set<std::string> tables_;
};

}  // namespace

bool check_package(const PackageCheckOptions& options, std::ostream& out) { return Checker(options, out).run(); }

}  // namespace orvek::driver
