// A knowledge item as the server describes it: the readers must stay total, what the
// strict one takes must be an item the sync can act on, every local file an item makes
// must lie in the instruction or the skill folder, and a path that the safe-path test
// passes must not climb out of the synced folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quor_remote/filesync.hpp"
#include "quor_remote/json.hpp"
#include "quor_runner/filesync.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fsync = quor_runner::filesync;
  namespace rf = quor_remote::filesync;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = quor_remote::parse_json(text);
  if (!value) return 0;
  auto item = fsync::item_from_json(*value);
  // What the strict reader takes is an item the sync can act on, read as the tolerant
  // reader reads it.
  for (auto record : {fsync::Record::kItem, fsync::Record::kCreated, fsync::Record::kEntry}) {
    auto strict = fsync::read_item(*value, record);
    if (!strict) {
      if (strict.error().text().empty()) std::abort();
      continue;
    }
    if (*strict != item || strict->name.empty() || strict->rev < 0 ||
        (strict->kind != "instruction" && strict->kind != "skill"))
      std::abort();
  }
  auto files = fsync::item_files(item);
  if (files.empty()) std::abort();
  for (const auto& f : files) {
    if (!f.path.starts_with(std::string(rf::kInstDir) + "/") && !f.path.starts_with(std::string(rf::kSkillDir) + "/") &&
        f.path != rf::kInstDir && f.path != rf::kSkillDir)
      std::abort();
    if (fsync::safe_rel_path(f.path) &&
        (f.path.find("/../") != std::string::npos || f.path.ends_with("/..") || f.path.find("//") != std::string::npos))
      std::abort();
    (void)fsync::text_sha(f.part, f.text);
  }
  (void)rf::parse_skill(item.body);
  (void)fsync::update_body("x.py", item.body, &item);
  return 0;
}
