// Reads arbitrary bytes as a partition table and expands it into flash steps, as a
// multi_flash step with a "-part" table does. The only acceptable outcomes are the steps and
// the expansion's coded failures (20012 unreadable table, 20015 bad compress, 20008 missing
// image); anything else (another exception, a crash, a leak, a hang) is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/exceptions.h"
#include "recipe/multiflash.h"

namespace {

namespace fs = std::filesystem;

class SilentHandlers : public orvek::recipe::ActionHandlers {
 public:
  void info_cb(const std::string&) override {}
  void progress_cb(double, const std::string&) override {}
};

// A package directory with two images that tables may name; removed when the process ends.
struct Package {
  Package() {
    std::string pattern = (fs::temp_directory_path() / "orvek-partition-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    std::ofstream(dir / "a.img") << "a";
    std::ofstream(dir / "b.img") << "b";
  }
  ~Package() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvek;
  static const Package package;
  const fs::path table = package.dir / "table.json";
  std::ofstream(table, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  recipe::CommonFields fields;
  fields.id = "fuzz";
  fields.timeout = recipe::Seconds{10};
  fields.flash_dir = package.dir.string();
  fields.part_config = std::vector<std::string>{"table.json"};
  recipe::MultiFlash step(fields, {"unused_{x}.json"});
  SilentHandlers handlers;
  try {
    for (const auto& flash : step.build_multi_flash(handlers, false)) (void)flash->to_text();
  } catch (const base::PartitionFileIllegalError&) {
  } catch (const base::CompressNotMatchError&) {
  } catch (const base::FastbootFileLostException&) {
  }
  return 0;
}
